#pragma once
// Everything that depends on the operating system, behind one set of
// functions. Each system has its own implementation folder (linux/, windows/);
// core code includes only this header. Unless a function says otherwise it may
// be called from any thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa::platform {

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

// Shows the start-up splash with `text`, or changes the text of the one shown.
void startSplash(const std::string& text);

// Shows the page and returns when the user closed the window (or, without a
// display, when the process is asked to stop). Must run on the main thread.
void runUI(const std::string& pageAddress);

}  // namespace qa::platform
