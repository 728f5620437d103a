/* A stand-in for the programs that the daemon starts for a login session (`su`, the appliance shell),
 * for the integration tests only.
 *
 * It records its argument vector, argument zero included, one argument a line, into the file "args"
 * of the directory named by ORXD_TEST_SESSION_DIR (written to a temporary name and renamed, so that a
 * reader never sees half a record), then runs the text of the file "program" of that directory with
 * /bin/sh -c. The test chooses that text before each session.
 *
 * Linked statically, and it removes pam_wrapper from the environment before it starts the shell: the
 * daemon under test runs with pam_wrapper preloaded and its children inherit that, but every process
 * that loads pam_wrapper copies the PAM configuration into a directory under /tmp of its own, and
 * many short-lived session programs racing for those directories make pam_wrapper fail now and then.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* read_file(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity + 1);
    size_t n;
    while (text != NULL && (n = fread(text + size, 1, capacity - size, f)) > 0) {
        size += n;
        if (size == capacity) {
            char* larger = realloc(text, capacity * 2 + 1);
            if (larger == NULL) free(text);
            text = larger;
            capacity *= 2;
        }
    }
    fclose(f);
    if (text != NULL) text[size] = '\0';
    return text;
}

int main(int argc, char** argv)
{
    const char* dir = getenv("ORXD_TEST_SESSION_DIR");
    if (dir == NULL) {
        fprintf(stderr, "session_login: ORXD_TEST_SESSION_DIR is not set\n");
        return 97;
    }
    char path[4096], temporary[4096];
    snprintf(path, sizeof path, "%s/args", dir);
    snprintf(temporary, sizeof temporary, "%s/args.%d.tmp", dir, (int)getpid());
    FILE* record = fopen(temporary, "w");
    if (record == NULL) {
        perror("session_login: args");
        return 97;
    }
    for (int i = 0; i < argc; ++i) fprintf(record, "%s\n", argv[i]);
    if (fclose(record) != 0 || rename(temporary, path) != 0) {
        perror("session_login: args");
        return 97;
    }

    snprintf(path, sizeof path, "%s/program", dir);
    char* program = read_file(path);
    if (program == NULL) {
        perror("session_login: program");
        return 97;
    }
    unsetenv("LD_PRELOAD");
    unsetenv("PAM_WRAPPER");
    unsetenv("PAM_WRAPPER_SERVICE_DIR");
    execl("/bin/sh", "sh", "-c", program, (char*)NULL);
    perror("session_login: /bin/sh");
    return 127;
}
