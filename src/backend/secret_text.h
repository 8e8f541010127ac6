#pragma once
// Texts shown or logged without the secrets they might hold. Pure function;
// any thread.
#include <string>
#include <vector>

// text with every secret replaced by "[hidden]": the string values of the
// members named access_token, refresh_token, id_token, code and client_secret
// (also in a reply cut short), and every occurrence of each text in known of
// four characters or more (the tokens, code and secret held).
std::string withoutSecrets(std::string text, const std::vector<std::string>& known);
