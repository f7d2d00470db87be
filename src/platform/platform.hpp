#pragma once
// Everything that depends on the operating system, behind one set of
// functions. Each system has its own implementation folder (linux/, windows/);
// core code includes only this header. Unless a function says otherwise it may
// be called from any thread.
//
// This is the lowest layer: it knows nothing of the program above it but the
// error values (core/error.hpp). What it needs from above (where its log lines
// go, the texts it shows) is handed in.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa::platform {

// ---- Log ----------------------------------------------------------------------

// Where this layer's own log lines go: the program's log. Set first thing at
// start; lines written before that are dropped.
using LogWriter = void (*)(std::string_view line);
void setLogWriter(LogWriter write);

// A test for log lines that the window library writes just before it gives
// up the process ("Creating environment" / "Creating controller" from
// WebView2), so that the log can tell the user which file to send us. Null
// where the window library reports its failures to the shell instead (as
// WebKitGTK does): there no log line may raise that message.
using LogLineTest = bool (*)(std::string_view line);
LogLineTest windowFailureLineTest();

// ---- Folders and files ----------------------------------------------------

// The per-user data folder (config.json, state.json, media/, the log).
std::filesystem::path dataDir();

// Full path of the running executable; empty when the system cannot tell.
std::filesystem::path executablePath();

// Makes `dir` and its parents, owner-only where the system has permissions.
Status makeOwnerOnlyDirs(const std::filesystem::path& dir);

// Flushes a written file's data to the disk before it is renamed into place,
// and the folder entry after the rename, so a power cut cannot leave an empty
// file under the final name.
Status writeFileDurably(const std::filesystem::path& path, std::string_view bytes);
Status replaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `path` for writing from its start (made, or emptied), owner-only even
// when it existed before, and never handed to a program this process starts.
// Null when it cannot be opened.
std::FILE* openOwnerOnlyForWriting(const std::filesystem::path& path);

// ---- Randomness, hashing and sealing ------------------------------------

// Fills `out` from the system's cryptographic random source.
Status randomBytes(std::span<std::uint8_t> out);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // 64 lower-case hexadecimal characters; the hasher is spent afterwards.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Protects a secret so that only this user on this machine can open it again.
// The sealed form is standard Base64 text.
Result<std::string> seal(const std::filesystem::path& dataDir, std::string_view plain);
// The secret again, or empty text when it cannot be opened here.
std::string unseal(const std::filesystem::path& dataDir, std::string_view sealed);

// ---- Time -----------------------------------------------------------------

struct LocalTime {
  std::tm fields{};        // local calendar fields
  long offsetSeconds = 0;  // local offset from UTC, east positive
};
LocalTime localTime(std::time_t t);
// The UTC instant of a local calendar time (fields are normalised first).
std::time_t fromLocalTime(std::tm fields);

// ---- Process life ---------------------------------------------------------

// Called first thing on the main thread, before any other thread exists, so
// that every later thread inherits the process's signal setup.
void prepareProcess();

// For a process that serves nothing and has no window (the update's
// watcher): a request to stop ends it at once, as it would any plain
// program, instead of waiting for a loop that this process never runs.
void stopOnRequest();

// Gives memory the allocator holds freed back to the system. A large freed
// block (the base64 body of a photo) can stay resident in the heap for the
// rest of the process; a handler that has just let go of one calls this. It
// walks the whole heap, so it is not for every request.
void returnFreedMemory();

// How the program shows itself, the installation's choice: a window with the
// web view (the default), the page in the default browser with no web view,
// or nothing at all (the headless line and the message texts on the standard
// streams, as without a display). Set once at start, before the splash or any
// message; `ask`, the splash and `runUI` follow it.
enum class UiMode { Window, Browser, None };
void setUiMode(UiMode mode);
UiMode uiMode();

enum class Icon { Warning, Error, Question, Information };
enum class Buttons { Ok, YesNo };
enum class Answer { Ok, Yes, No };

// A blocking message with the product name as caption. Closes the splash
// first. Without a display: the text on standard error, and a yes/no question
// read from the terminal when there is one, else `preselected`.
Answer ask(const std::string& text, Icon icon, Buttons buttons, Answer preselected = Answer::Ok);

enum class InstanceLock { Acquired, HeldElsewhere, Unavailable };
// Takes the per-user single-instance lock for the rest of the process's life.
// With `waitForPrevious` (a freshly updated copy), retries every 250 ms up to
// 60 times while another copy still holds it.
InstanceLock acquireSingleInstance(const std::filesystem::path& dataDir, bool waitForPrevious);

// Brings the running copy's window to the front, if there is one.
void showRunningInstance(const std::filesystem::path& dataDir);

// Shows the start-up splash with `text`, or changes the text of the one shown;
// returns once it is on screen (or could not be shown, which is logged as
// "loading screen: %v" and otherwise ignored).
void startSplash(const std::string& text);

// Closes the splash if one is shown and waits for it to go, at most 2 seconds.
void closeSplash();

// Makes an address that opens the page once, and calls `spent` (when given)
// once it has been used; empty when none can be made. The window and the
// browser are given such addresses, never `pageAddress`: both keep what they
// open on disk (a cache, a forwarding file), where the token must not rest.
using OnceAddress = std::function<std::string(std::function<void()> spent)>;

// Checks that the web-view runtime can be loaded, then shows the page in the
// main window and returns when the user closed it, or when the window could
// not be made (after telling the user so with `windowFailure`). Without a
// display, or without the runtime, it serves headless, printing `pageAddress`
// (and, with a display, opens a one-time address in the default browser,
// again at each later start of the program) until the process is asked to
// stop. With UiMode::Browser it goes that way from the start, and with
// UiMode::None it only serves headless. Must run on the main thread.
void runUI(const std::string& pageAddress, const std::string& windowFailure, const OnceAddress& onceAddress);

// Opens `address` in the user's default browser without waiting for it and
// without a shell; a failure to start the browser is ignored.
void openInBrowser(const std::string& address);

// ---- Installation -----------------------------------------------------------

// Full path of the installed executable; empty when the system names no place
// for it (then the program runs from wherever it was started).
std::filesystem::path installedExe();

// Whether this process runs the installed executable; no when the running
// path cannot be known.
bool runningInstalled();

// Ends every other running copy of the installed program of this user, and
// waits for them to go. Outcomes are ignored.
void endOtherCopies();

// Writes `bytes` as the executable file `path` (making its folder), retrying
// for a few seconds while the file is busy.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes);

// Makes or overwrites the program's shortcuts (menu and desktop) for `exe`,
// with the program's icon. A failure is only logged ("shortcuts: %v %s").
void makeShortcuts(const std::filesystem::path& exe);

// Records the program in the system's list of installed programs, with
// `exe`'s size in bytes. A failure is only logged ("uninstall entry: %v").
void registerUninstall(const std::filesystem::path& exe, std::uintmax_t size);

// Remove the shortcuts and the installed-programs entry; errors are ignored.
void removeShortcuts();
void removeUninstallEntry();

// Starts the installed executable without arguments. Where the system can, it
// takes this process's place and returns only on failure; elsewhere it
// returns once the copy has started and the caller ends this process.
Status startInstalled(const std::filesystem::path& exe);

// Removes the install folder with everything in it, once this process no
// longer needs its own file; errors are ignored.
void removeInstallFolder(const std::filesystem::path& folder);

// ---- Self-update ------------------------------------------------------------

// The system's name in the check-in ("linux", "windows"), so that the home
// server offers each system its own executable.
std::string platformName();

// Puts the verified executable `fresh` in the running executable's place (the
// running one moves to its path + ".old"), refreshes the installed-programs
// entry and starts the trial's watcher ("<running>.old --watch-update", which
// starts the new copy with "--updated") without waiting. Returns the
// step that ends this process with status 0, to run once the page has its
// answer. On failure the files are rolled back and the error returned.
Result<std::function<void()>> startUpdate(const std::filesystem::path& fresh);

// How a watched copy ended: `clean` for status 0, `how` in short English words
// ("exited with status 3", "crashed (signal 11)").
struct CopyEnd {
  bool clean = false;
  std::string how;
};

// A copy of the program started by this process, which watches it: the new
// version on trial. Letting go of the object leaves the copy running.
class WatchedCopy {
 public:
  virtual ~WatchedCopy() = default;
  // Nothing while it runs.
  virtual std::optional<CopyEnd> ended() = 0;
  // Ends it at once and waits until it is gone.
  virtual void kill() = 0;
};

// Starts `exe` with the single argument `argument` (none when empty), without waiting, handing
// it this process's standard input, output and error and nothing else.
Result<std::unique_ptr<WatchedCopy>> startWatchedCopy(const std::filesystem::path& exe, const std::string& argument);

// Renames `from` to `to`, replacing it; retries for a few seconds while `to`
// is still held by a copy that is ending.
Status restoreFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qa::platform
