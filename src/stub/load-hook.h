/* load-hook: what happens when the library is loaded into and unloaded from
 * a process.
 *
 * Load starts Winsock 2.0 (WSAStartup with 0x0002).  If WSAStartup fails, or
 * grants any version other than exactly 2.0 (WSACleanup is called first in
 * that case), the load fails.  Unload calls WSACleanup and then runs the
 * library's exit handlers, newest first.
 *
 * Platform difference, kept in this module only: the Windows build does this
 * in DllMain and refuses the load by returning FALSE.  On Linux an ELF
 * constructor cannot refuse a dlopen(), so a failed load writes
 * "didodozovi: ..." with the reason to standard error and ends the process
 * at once with exit code 1 (nothing else of the library runs).
 *
 * Unload on Linux: the library is linked "nodelete", so dlclose() leaves it
 * mapped and the unload (an ELF destructor) runs at process exit.  On
 * Windows GLib is linked into the DLL and leaves with it; here GLib is the
 * process's shared copy and keeps pointers into the library (the log
 * handlers, sources on the default main context), which must stay valid. */
#ifndef KT_STUB_LOAD_HOOK_H
#define KT_STUB_LOAD_HOOK_H

/* Registers fn to run when the library is unloaded, after the unload's
 * WSACleanup.  Handlers run newest first.  Thread-safe. */
void kt_lib_atexit(void (*fn)(void));

#endif /* KT_STUB_LOAD_HOOK_H */
