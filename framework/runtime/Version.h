/* The module's version, for the image's version record (GazoInfo.S), the
 * kernel's module information (installer/kernel/glue.c) and the tests that
 * read the banners (tests/vm, through installer/image-layout.sh). */
#pragma once

#define GAZO_VERSION_MAJOR 3
#define GAZO_VERSION_MINOR 0
#define GAZO_VERSION_BUILD 9
#define GAZO_VERSION_REVISION 67
#define GAZO_VERSION_STR2(x) #x
#define GAZO_VERSION_STR(x) GAZO_VERSION_STR2(x)
/* "3.0.9.67" */
#define GAZO_VERSION                                                                              \
	GAZO_VERSION_STR(GAZO_VERSION_MAJOR) "." GAZO_VERSION_STR(GAZO_VERSION_MINOR) "."          \
	GAZO_VERSION_STR(GAZO_VERSION_BUILD) "." GAZO_VERSION_STR(GAZO_VERSION_REVISION)
/* Shown in the load and unload banners. */
#define GAZO_VERSION_TEXT "compver: " GAZO_VERSION " x86-64 (Dec 15 2025 17:32:24)"
