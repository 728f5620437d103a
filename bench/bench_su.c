/* bench/all's `su` for orxd, which always runs `su -l -- <account>`: with a command in the file
 * `command` beside the directory this program lies in, the command runs instead of su; without one, the
 * host's su runs as it would for the daemon.
 *
 * Static, and written in C rather than as a shell script, because the daemon under measurement runs
 * with pam_wrapper preloaded: every dynamically linked program it starts would first set pam_wrapper up
 * (copy libpam and its configuration to a fresh directory and load the copy), a cost no deployed daemon
 * has, which a script's shell paid on every login. The preload and pam_wrapper's switches are dropped
 * here, so neither the command nor the host's su sees them. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static void drop_pam_wrapper(void)
{
    char** kept = environ;
    for (char** e = environ; *e != NULL; ++e) {
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "PAM_WRAPPER", 11) != 0) *kept++ = *e;
    }
    *kept = NULL;
}

/* The first line of <dir of this program>/../command, or "" */
static void read_command(char* command, size_t size)
{
    char path[PATH_MAX];
    command[0] = '\0';
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 16);
    if (n <= 0) return;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == NULL) return;
    strcpy(slash, "/../command");
    FILE* file = fopen(path, "r");
    if (file == NULL) return;
    if (fgets(command, (int)size, file) == NULL) command[0] = '\0';
    fclose(file);
    command[strcspn(command, "\n")] = '\0';
}

int main(int argc, char** argv)
{
    (void)argc;
    static char command[65536];
    drop_pam_wrapper();
    read_command(command, sizeof command);
    if (command[0] != '\0') {
        execl("/bin/sh", "sh", "-c", command, (char*)NULL);
        perror("bench su: /bin/sh");
        return 127;
    }
    argv[0] = "/bin/su";
    execv("/bin/su", argv);
    perror("bench su: /bin/su");
    return 127;
}
