// What both fixtures that must fail should have been: the check passes this one.
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <unistd.h>
#endif

int main()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandler(nullptr, TRUE);
#else
    (void)::getpid();
#endif
    return 0;
}
