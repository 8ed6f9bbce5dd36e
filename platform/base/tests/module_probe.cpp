// A small shared library the module-path tests load at run time. Modules are
// built with hidden visibility, so its entry point is exported by name.
extern "C" __attribute__((visibility("default"))) int qm_module_probe() { return 42; }
