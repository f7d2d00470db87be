// The program's entry under another name, so that the faulty version's own
// entry (faulty_version.cpp) can run before it.
#define main qaMain
#include "main.cpp"
