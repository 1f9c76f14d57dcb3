/*
 * Turns a SecurityConfig into JSON text and back; the field tables in the types set the keys.
 */
#include "core/security/config.h"

#include "base/json/json.h"

namespace zelvor::core::security {

std::string write_security_config(const SecurityConfig& config) { return json::write(config); }

base::Result<SecurityConfig> read_security_config(std::string_view text) { return json::read<SecurityConfig>(text); }

}  // namespace zelvor::core::security
