#pragma once
// Numeric query parameters read as the service reads them: a plain decimal
// integer within the method's bounds, or a 400 that names the parameter.
#include <httplib.h>
#include <optional>

namespace emu {

// The integer parameter name: fallback when absent; nothing (answered 400
// invalid, location the parameter) when it is not a decimal integer or lies
// outside least..most.
std::optional<int> integerParameter(const httplib::Request& req, httplib::Response& res,
                                    const char* name, int fallback, int least, int most);

} // namespace emu
