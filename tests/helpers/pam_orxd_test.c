/* A PAM module for tests only: it misbehaves on request so that the daemon's PAM transaction can be
 * driven through every path with a real libpam (under pam_wrapper).
 *
 * Module arguments, read in order:
 *   record=<file>       append one line per entry point ("setcred 0x8004"), and "end <status>" when
 *                       pam_end runs, so a test sees the exact call sequence and pam_end's status
 *   items               after each entry point's line, append "items rhost=<PAM_RHOST> tty=<PAM_TTY>"
 *                       to record= ("(unset)" for an item the application did not set)
 *   fail=<step>         make a step fail; step is authenticate, account, setcred_establish,
 *                       open_session, setcred_reinit, setcred_delete or close_session
 *   code=<n>            the status the most recent fail= step returns (default PAM_SYSTEM_ERR)
 *   ask_user            authenticate asks for the user name (pam_get_user), so that modules after it
 *                       such as pam_matrix find PAM_USER set
 *   user=<name>         authenticate asks for the user name and requires this one
 *   fold_user           authenticate asks for the user name and sets PAM_USER to it in lower case, as
 *                       a directory that matches names without regard to case settles on its own
 *   password=<text>     the answer that prompts= requires
 *   prompts=<n>         authenticate asks n hidden questions in one conversation call
 *   prompt=radio        authenticate asks a radio question and requires the answer "no"
 *   prompt=binary       authenticate sends a binary prompt and returns the conversation's status
 *   prompt=mixed        one call with an info text, an error text, a hidden and a visible question;
 *                       requires no answers to the texts, password= and user= to the questions
 *   seteuid=<uid>       authenticate first changes its effective uid to <uid>, as modules that drop
 *                       privileges do (the kernel then clears the process's parent-death signal)
 *   sleep=<seconds>     authenticate sleeps first (after seteuid=)
 *   env=NAME=VALUE      open_session puts the entry into the PAM environment (repeatable, in order)
 *   crash=<how>         authenticate ends its process: abort (abort()) or kill (SIGKILL)
 *   disturb             open_session changes what a module can change of its process: umask 0, SIGPIPE
 *                       back to its default, SIGTERM ignored, a handler for SIGUSR1
 *   state               open_session appends "state nofile=<soft limit> umask=<octal>" to record=, as
 *                       the process it runs in has them after the modules before it
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#define PAM_SM_AUTH
#define PAM_SM_ACCOUNT
#define PAM_SM_SESSION
#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>

enum { kMaxFailures = 8, kMaxPrompts = 16 };

struct failure {
    const char* step;
    int code;
};

struct options {
    const char* record;
    struct failure failures[kMaxFailures];
    int nfailures;
    int ask_user;
    const char* user;
    const char* password;
    int prompts;
    const char* prompt;
    unsigned sleep_seconds;
    int seteuid;
    const char* crash;
    int disturb;
    int state;
    int items;
    int fold_user;
};

static const char* value_of(const char* arg, const char* key)
{
    size_t n = strlen(key);
    return strncmp(arg, key, n) == 0 && arg[n] == '=' ? arg + n + 1 : NULL;
}

static void parse(struct options* o, int argc, const char** argv)
{
    memset(o, 0, sizeof *o);
    o->seteuid = -1;
    for (int i = 0; i < argc; ++i) {
        const char* v;
        if ((v = value_of(argv[i], "record")) != NULL) {
            o->record = v;
        } else if ((v = value_of(argv[i], "fail")) != NULL) {
            if (o->nfailures < kMaxFailures) {
                o->failures[o->nfailures].step = v;
                o->failures[o->nfailures].code = PAM_SYSTEM_ERR;
                ++o->nfailures;
            }
        } else if ((v = value_of(argv[i], "code")) != NULL) {
            if (o->nfailures > 0) o->failures[o->nfailures - 1].code = atoi(v);
        } else if (strcmp(argv[i], "ask_user") == 0) {
            o->ask_user = 1;
        } else if ((v = value_of(argv[i], "user")) != NULL) {
            o->user = v;
        } else if ((v = value_of(argv[i], "password")) != NULL) {
            o->password = v;
        } else if ((v = value_of(argv[i], "prompts")) != NULL) {
            o->prompts = atoi(v);
        } else if ((v = value_of(argv[i], "prompt")) != NULL) {
            o->prompt = v;
        } else if ((v = value_of(argv[i], "seteuid")) != NULL) {
            o->seteuid = atoi(v);
        } else if ((v = value_of(argv[i], "sleep")) != NULL) {
            o->sleep_seconds = (unsigned)atoi(v);
        } else if ((v = value_of(argv[i], "crash")) != NULL) {
            o->crash = v;
        } else if (strcmp(argv[i], "disturb") == 0) {
            o->disturb = 1;
        } else if (strcmp(argv[i], "state") == 0) {
            o->state = 1;
        } else if (strcmp(argv[i], "items") == 0) {
            o->items = 1;
        } else if (strcmp(argv[i], "fold_user") == 0) {
            o->fold_user = 1;
        }
    }
}

static void append_line(const char* file, const char* line)
{
    if (file == NULL) return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
}

static const char* item_text(pam_handle_t* pamh, int type)
{
    const void* value = NULL;
    if (pam_get_item(pamh, type, &value) != PAM_SUCCESS || value == NULL) return "(unset)";
    return value;
}

static void record_items(pam_handle_t* pamh, const char* file)
{
    char line[640];
    snprintf(line, sizeof line, "items rhost=%s tty=%s\n", item_text(pamh, PAM_RHOST), item_text(pamh, PAM_TTY));
    append_line(file, line);
}

/* pam_end hands its status to every data cleanup; that is how the test learns what pam_end got. */
static void record_end(pam_handle_t* pamh, void* data, int status)
{
    (void)pamh;
    char line[64];
    snprintf(line, sizeof line, "end %d\n", status & ~(PAM_DATA_REPLACE | PAM_DATA_SILENT));
    append_line(data, line);
    free(data);
}

static int enter(pam_handle_t* pamh, const struct options* o, const char* entry, int flags, const char* step)
{
    if (o->record != NULL) {
        const void* present = NULL;
        if (pam_get_data(pamh, "pam_orxd_test", &present) != PAM_SUCCESS) {
            char* copy = strdup(o->record);
            if (copy != NULL && pam_set_data(pamh, "pam_orxd_test", copy, record_end) != PAM_SUCCESS) free(copy);
        }
        char line[128];
        snprintf(line, sizeof line, "%s 0x%x\n", entry, (unsigned)flags);
        append_line(o->record, line);
        if (o->items) record_items(pamh, o->record);
    }
    for (int i = 0; i < o->nfailures; ++i) {
        if (strcmp(o->failures[i].step, step) == 0) return o->failures[i].code;
    }
    return PAM_SUCCESS;
}

static void free_responses(struct pam_response* resp, int n)
{
    if (resp == NULL) return;
    for (int i = 0; i < n; ++i) free(resp[i].resp);
    free(resp);
}

static int converse(pam_handle_t* pamh, const struct pam_message* msgs, int n, struct pam_response** resp)
{
    const struct pam_conv* conv = NULL;
    int rc = pam_get_item(pamh, PAM_CONV, (const void**)&conv);
    if (rc != PAM_SUCCESS) return rc;
    if (conv == NULL || conv->conv == NULL) return PAM_CONV_ERR;
    const struct pam_message* ptrs[kMaxPrompts];
    for (int i = 0; i < n; ++i) ptrs[i] = &msgs[i];
    *resp = NULL;
    return conv->conv(n, ptrs, resp, conv->appdata_ptr);
}

static int answer_is(const struct pam_response* r, const char* expected)
{
    if (expected == NULL) return r->resp == NULL;
    return r->resp != NULL && strcmp(r->resp, expected) == 0;
}

static int ask_hidden(pam_handle_t* pamh, const struct options* o)
{
    int n = o->prompts > kMaxPrompts ? kMaxPrompts : o->prompts;
    struct pam_message msgs[kMaxPrompts];
    for (int i = 0; i < n; ++i) {
        msgs[i].msg_style = PAM_PROMPT_ECHO_OFF;
        msgs[i].msg = i == 0 ? "Password: " : "Password again: ";
    }
    struct pam_response* resp = NULL;
    int rc = converse(pamh, msgs, n, &resp);
    if (rc != PAM_SUCCESS) return rc;
    rc = PAM_SUCCESS;
    for (int i = 0; i < n; ++i) {
        if (!answer_is(&resp[i], o->password ? o->password : "")) rc = PAM_AUTH_ERR;
    }
    free_responses(resp, n);
    return rc;
}

static int ask_radio(pam_handle_t* pamh)
{
    struct pam_message msg = {PAM_RADIO_TYPE, "Continue? (yes/no)"};
    struct pam_response* resp = NULL;
    int rc = converse(pamh, &msg, 1, &resp);
    if (rc != PAM_SUCCESS) return rc;
    rc = answer_is(&resp[0], "no") ? PAM_SUCCESS : PAM_AUTH_ERR;
    free_responses(resp, 1);
    return rc;
}

static int ask_binary(pam_handle_t* pamh)
{
    static const unsigned char packet[] = {0, 0, 0, 5, 1, 'x'};
    struct pam_message msg = {PAM_BINARY_PROMPT, (const char*)packet};
    struct pam_response* resp = NULL;
    int rc = converse(pamh, &msg, 1, &resp);
    if (rc != PAM_SUCCESS) return rc;
    /* An application that answered a binary prompt is not what the test expects. */
    free_responses(resp, 1);
    return PAM_SERVICE_ERR;
}

static int ask_mixed(pam_handle_t* pamh, const struct options* o)
{
    struct pam_message msgs[] = {
        {PAM_TEXT_INFO, "Welcome"},
        {PAM_ERROR_MSG, "Caps lock may be on"},
        {PAM_PROMPT_ECHO_OFF, "Password: "},
        {PAM_PROMPT_ECHO_ON, "login: "},
    };
    struct pam_response* resp = NULL;
    int rc = converse(pamh, msgs, 4, &resp);
    if (rc != PAM_SUCCESS) return rc;
    int ok = answer_is(&resp[0], NULL) && answer_is(&resp[1], NULL) &&
             answer_is(&resp[2], o->password ? o->password : "") && answer_is(&resp[3], o->user ? o->user : "");
    free_responses(resp, 4);
    return ok ? PAM_SUCCESS : PAM_AUTH_ERR;
}

static void on_usr1(int signal_number)
{
    (void)signal_number;
}

static void disturb_process(void)
{
    umask(0);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_IGN);
    signal(SIGUSR1, on_usr1);
}

static void record_state(const char* file)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    mode_t mask = umask(0);
    umask(mask);
    char line[96];
    snprintf(line, sizeof line, "state nofile=%llu umask=%o\n", (unsigned long long)limit.rlim_cur, (unsigned)mask);
    append_line(file, line);
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct options o;
    parse(&o, argc, argv);
    int rc = enter(pamh, &o, "authenticate", flags, "authenticate");
    if (rc != PAM_SUCCESS) return rc;
    if (o.seteuid >= 0 && seteuid((uid_t)o.seteuid) != 0) return PAM_SYSTEM_ERR;
    if (o.sleep_seconds > 0) sleep(o.sleep_seconds);
    if (o.crash != NULL && strcmp(o.crash, "abort") == 0) abort();
    if (o.crash != NULL && strcmp(o.crash, "kill") == 0) raise(SIGKILL);
    if (o.ask_user || o.user != NULL || o.fold_user) {
        const char* user = NULL;
        rc = pam_get_user(pamh, &user, NULL);
        if (rc != PAM_SUCCESS) return rc;
        if (o.user != NULL && (user == NULL || strcmp(user, o.user) != 0)) return PAM_USER_UNKNOWN;
        if (o.fold_user && user != NULL) {
            char folded[256];
            size_t n = 0;
            for (; user[n] != '\0' && n + 1 < sizeof folded; ++n) {
                folded[n] = user[n] >= 'A' && user[n] <= 'Z' ? (char)(user[n] - 'A' + 'a') : user[n];
            }
            folded[n] = '\0';
            rc = pam_set_item(pamh, PAM_USER, folded);
            if (rc != PAM_SUCCESS) return rc;
        }
    }
    if (o.prompts > 0) {
        rc = ask_hidden(pamh, &o);
        if (rc != PAM_SUCCESS) return rc;
    }
    if (o.prompt != NULL) {
        if (strcmp(o.prompt, "radio") == 0) return ask_radio(pamh);
        if (strcmp(o.prompt, "binary") == 0) return ask_binary(pamh);
        if (strcmp(o.prompt, "mixed") == 0) return ask_mixed(pamh, &o);
        return PAM_SERVICE_ERR;
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct options o;
    parse(&o, argc, argv);
    return enter(pamh, &o, "acct_mgmt", flags, "account");
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct options o;
    parse(&o, argc, argv);
    const char* step = (flags & PAM_ESTABLISH_CRED)      ? "setcred_establish"
                       : (flags & PAM_REINITIALIZE_CRED) ? "setcred_reinit"
                       : (flags & PAM_DELETE_CRED)       ? "setcred_delete"
                                                         : "setcred_other";
    return enter(pamh, &o, "setcred", flags, step);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct options o;
    parse(&o, argc, argv);
    int rc = enter(pamh, &o, "open_session", flags, "open_session");
    if (rc != PAM_SUCCESS) return rc;
    if (o.disturb) disturb_process();
    if (o.state) record_state(o.record);
    for (int i = 0; i < argc; ++i) {
        const char* v = value_of(argv[i], "env");
        if (v != NULL && (rc = pam_putenv(pamh, v)) != PAM_SUCCESS) return rc;
    }
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    struct options o;
    parse(&o, argc, argv);
    return enter(pamh, &o, "close_session", flags, "close_session");
}
