// Placeholder entry point; replaced by the module frame.
#include <Python.h>
static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_nimbet_native", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__nimbet_native(void) { return PyModule_Create(&kModule); }
