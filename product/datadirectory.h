#pragma once

#include <QString>

namespace product {

// The data directory both programs open when the user names none. Only looks at the
// file system. Call it after the organisation and application names are set: the
// per-user location is derived from them.
QString defaultDataDirectory();

} // namespace product
