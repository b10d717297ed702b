// The layering probe: door code that calls the application without its
// header. The build must fail: the call is an undefined reference when the
// door's library is linked with only the layers below it.
namespace yarvex {
void MAIN();
}

void probeCallsUpward() { yarvex::MAIN(); }
