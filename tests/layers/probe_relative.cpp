// The layering probe: door code that reaches the host's folder by a
// relative path, which the compiler finds beside the file. The build must
// fail: the door's sources may include no path that climbs out of its folder.
#include "../../src/host/descriptor.h"

void probeIncludesByAPath() { host::Descriptor none; }
