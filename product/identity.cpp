#include "identity.h"

#include <QCoreApplication>
#include <QString>

namespace product {

void setApplicationIdentity()
{
    // The per-user data location is derived from these two names, so they must not change.
    QCoreApplication::setOrganizationName(QStringLiteral("Tavolin"));
    QCoreApplication::setApplicationName(QStringLiteral("Tavolin"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVOLIN_VERSION));
}

} // namespace product
