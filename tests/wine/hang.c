/* A stand-in for a program that takes its time (7-Zip on a large image, an
 * installer): says "running" on standard output, then waits a minute. */
#include <windows.h>

#include <stdio.h>

int wmain(void) {
    fputs("running\n", stdout);
    fflush(stdout);
    Sleep(60000);
    return 0;
}
