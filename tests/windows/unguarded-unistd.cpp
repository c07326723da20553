// MinGW has unistd.h, so this compiles there; MSVC has no such header.
#include <QtGlobal>
#include <unistd.h>

int main()
{
    return 0;
}
