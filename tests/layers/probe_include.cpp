// The layering probe: door code that includes the application's header.
// The build must fail: the header is not found from here.
#include "app/yarvex.h"

void probeIncludesUpward() { yarvex::MAIN(); }
