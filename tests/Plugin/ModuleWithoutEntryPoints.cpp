// ModuleWithoutEntryPoints: a loadable module that is not an add-on.
//
// It exports a function, but neither DLLStart nor DLLStop, so the simulator
// host must refuse it (SimulatorHostTest).
extern "C" __attribute__((visibility("default"))) int TarvikFixtureAnswer() { return 42; }
