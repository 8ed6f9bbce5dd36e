// A small shared library the module-path tests load at run time.
extern "C" int qm_module_probe() { return 42; }
