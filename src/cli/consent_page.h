#pragma once
// The page `cirrusvol login` hands the desktop's browser: a file of the user's
// own that sends the browser on to the consent address. The address carries the
// sign-in's state and code challenge, which must not stand in any command line
// (another local user reads those in /proc); the browser is given the page's
// path instead. Login's thread only.
#include <string>

// The page's text: it goes on to address at once (a refresh, with a link for a
// browser that does not follow it). The address is escaped for HTML.
std::string ConsentPageText(const std::string& address);

// The page as a file: made in a new folder (mode 0700) inside parent, itself
// mode 0600, and removed with its folder when this goes.
class ConsentPageFile {
  public:
    ConsentPageFile() = default;
    ConsentPageFile(const ConsentPageFile&) = delete;
    ConsentPageFile& operator=(const ConsentPageFile&) = delete;
    ~ConsentPageFile();
    // False with the reason in error when the folder or the file cannot be made.
    bool write(const std::string& parent, const std::string& address, std::string& error);
    // The page's absolute path; "" before a successful write.
    const std::string& path() const { return path_; }

  private:
    std::string folder_, path_;
};
