// libmorvane.so is the whole morvane_core archive linked with hidden
// visibility; only the functions marked MORVANE_EXPORT in morvane/morvane.h
// (listed again in libmorvane.map) leave the library. This unit is the
// shared library's own source, which the build system requires.
#include "morvane/morvane.h"
