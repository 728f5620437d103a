/* Preloaded into the port service by the BREAK test: the tests' pseudo-terminals get a serial port's
 * BREAK timing. A pty has no break to send, so tcsendbreak() and TCSBRK return at once on it; on a UART
 * the kernel holds the line in BREAK for 250 ms inside that call, and a program that makes it blocks
 * for that long. TIOCSBRK and TIOCCBRK return at once on a UART too (once the output has drained) and
 * pass through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

static void hold_break(void)
{
    struct timespec left = {0, 250 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0) {}
}

int tcsendbreak(int fd, int duration)
{
    int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "tcsendbreak");
    const int rc = real(fd, duration);
    if (rc == 0) hold_break();
    return rc;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    int (*real)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const int rc = real(fd, request, argument);
    if (rc == 0 && ((request == TCSBRK && argument == NULL) || request == TCSBRKP)) hold_break();
    return rc;
}
