// ModuleWithDataEntryPoint: a module whose DLLStart is a variable, not a
// function. The name is found like an entry point's, but calling it would run
// data; the simulator host must refuse the module with a sentence.
extern "C" {
__attribute__((visibility("default"))) int DLLStart = 1;
__attribute__((visibility("default"))) void DLLStop() {}
}
