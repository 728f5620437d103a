/* Stands in for a program the daemon starts (the fault and security tests install it as `su`): it runs
 * the script of the same name with ".sh" appended, with the same arguments, after dropping pam_wrapper
 * from the environment that the session program inherits from the daemon. Statically linked, so the
 * preloaded pam_wrapper never starts in it: pam_wrapper processes that start at the same moment race for
 * its few directory names under /tmp, and the loser exits. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    (void)argc;
    char script[4096];
    const char* self = "/proc/self/exe";
    ssize_t n = readlink(self, script, sizeof script - 4);
    if (n <= 0) {
        perror("clean_exec: readlink");
        return 127;
    }
    script[n] = '\0';
    /* The name it was installed under, not the helper's own, decides which script runs. */
    const char* slash = strrchr(script, '/');
    size_t dir = slash == NULL ? 0 : (size_t)(slash - script) + 1;
    const char* base = strrchr(argv[0], '/');
    base = base == NULL ? argv[0] : base + 1;
    if (dir + strlen(base) + 4 > sizeof script) return 127;
    memcpy(script + dir, base, strlen(base));
    strcpy(script + dir + strlen(base), ".sh");
    unsetenv("LD_PRELOAD");
    unsetenv("PAM_WRAPPER");
    unsetenv("PAM_WRAPPER_SERVICE_DIR");
    execv(script, argv);
    perror("clean_exec: exec");
    return 127;
}
