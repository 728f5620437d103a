/* Preloaded ahead of libpam (and pam_wrapper) by the fault tests: every pam_getenvlist call fails as it
 * does when PAM runs out of memory, which no PAM module can bring about. */
#include <security/pam_appl.h>
#include <stddef.h>

char** pam_getenvlist(pam_handle_t* pamh)
{
    (void)pamh;
    return NULL;
}
