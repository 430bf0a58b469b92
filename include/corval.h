/*
 * corval.h: the contract between the Corvantis launcher (corvantis.exe) and
 * the launcher library, corval.dll.
 *
 * The launcher loads corval.dll by that file name and looks up one of the two
 * entry points below by its exact name: runCorvService when it is started
 * without arguments, runCorvCommandLine when it is started with any.
 * It calls the entry point once, on its main thread, with its own argument
 * count and vector (argv[0] is the program name, argv[argc] is null; the
 * strings are in the system's ANSI code page). The launcher ignores the
 * result and ends the process with exit status 0 as soon as the entry point
 * returns, so return only when the application's work is finished.
 *
 * Declare the entry points by including this header in the library's source
 * and defining them as declared here; the declarations below make them
 * exported under their plain names (no underscore, no @N), with the C calling
 * convention, by MSVC and MinGW alike, for 32-bit and 64-bit Windows. In C++
 * they give the definitions C linkage: without them, the names would be
 * exported C++-decorated (?runCorvService@@...), and a 32-bit __stdcall entry
 * point would be exported as _runCorvService@8; the launcher finds neither.
 */
#ifndef CORVAL_H
#define CORVAL_H

#if defined(_WIN32)
#define CORVAL_CALL __cdecl
#define CORVAL_EXPORT __declspec(dllexport)
#else
#define CORVAL_CALL
#define CORVAL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The type of both entry points, as the launcher calls them. */
typedef int(CORVAL_CALL *CorvalEntryPoint)(int argc, char **argv);

/* Runs the application in its service mode (launcher started without arguments). */
CORVAL_EXPORT int CORVAL_CALL runCorvService(int argc, char **argv);

/* Runs one command line (launcher started with arguments; argv[1] onwards). */
CORVAL_EXPORT int CORVAL_CALL runCorvCommandLine(int argc, char **argv);

#ifdef __cplusplus
}
#endif

#endif /* CORVAL_H */
