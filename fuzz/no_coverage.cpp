// The coverage hook for the programs of a fuzzing build that are not fuzz targets (the tests
// and tarn itself): their code is instrumented too, and nothing reads the edges.
extern "C" void __sanitizer_cov_trace_pc() {}
