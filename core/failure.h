#pragma once

#include <QString>
#include <stdexcept>

namespace tavolin {

// The one error type of the core. `status` speaks HTTP so that the phone-facing
// side can put it on the wire unchanged; `message` is shown to the user as it is.
class Failure : public std::runtime_error
{
public:
    Failure(qint32 status, const QString& message)
        : std::runtime_error(message.toStdString())
        , status(status)
        , message(message)
    {}

    qint32 status;
    QString message;
};

} // namespace tavolin
