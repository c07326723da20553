#pragma once

namespace product {

// Names the application for settings, standard locations and --version. Both programs
// call it right after creating their application object.
void setApplicationIdentity();

} // namespace product
