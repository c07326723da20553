// A Windows-only call with a typo: only a Windows compile can see it.
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main()
{
#ifdef Q_OS_WIN
    SetConsoleCtrlHandlr(nullptr, TRUE);
#endif
    return 0;
}
