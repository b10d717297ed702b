// The layering probe: door code that declares a function of the stand-in
// that pc.h does not offer, and calls it. It links (the stand-in's library
// has it), so the build must fail on the check of what the door calls.
#include <cstdint>

namespace pc {
int64_t monotonicMs();
}

int64_t probeCallsPastTheOperations() { return pc::monotonicMs(); }
