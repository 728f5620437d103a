/* A stand-in for su(1) in the load tests: the session program becomes a raw echo. The terminal is put
 * in raw mode without echo, a ready marker is printed, and cat copies input to output unchanged.
 *
 * It is linked statically on purpose. The daemon under test runs with pam_wrapper preloaded and its
 * children inherit that environment; every dynamically linked child would start its own pam_wrapper,
 * which takes one of a few dozen shared runtime directories and exits when none is free. Hundreds of
 * concurrent sessions exhaust them, so this program ignores the preload (static binaries do) and
 * removes it, with pam_wrapper's switches, before the shell and cat start. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static int dropped(const char* entry)
{
    return strncmp(entry, "LD_PRELOAD=", 11) == 0 || strncmp(entry, "PAM_WRAPPER", 11) == 0;
}

int main(void)
{
    char** kept = environ;
    for (char** e = environ; *e != NULL; ++e) {
        if (!dropped(*e)) *kept++ = *e;
    }
    *kept = NULL;
    execl("/bin/sh", "sh", "-c", "stty raw -echo; printf '%s\\n' ORXD-LOAD-READY; exec cat", (char*)NULL);
    perror("load_echo_su: /bin/sh");
    return 127;
}
