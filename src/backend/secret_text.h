#pragma once
// Texts shown or logged without the secrets they might hold. Pure function;
// any thread.
#include <string>
#include <vector>

// text with every secret replaced by "[hidden]": the string values of the
// members named access_token, refresh_token, id_token, code, client_secret and
// code_verifier (also in a reply cut short), the values of the form fields of
// those names (a reply that echoes the request form), and every form of each
// text in known of four characters or more (the tokens, code and secret held;
// hideSecret).
std::string withoutSecrets(std::string text, const std::vector<std::string>& known);
