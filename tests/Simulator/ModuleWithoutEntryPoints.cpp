// ModuleWithoutEntryPoints: a loadable module that is not an add-on.
//
// It exports a function, but neither DLLStart nor DLLStop, so the simulator
// host must refuse it (SimulatorHostTest). Under the DNS-SD library's name it
// is a library without the DNS-SD functions (BridgeAdvertisementTest).
extern "C" __attribute__((visibility("default"))) int TarvikFixtureAnswer() { return 42; }
