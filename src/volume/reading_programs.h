#pragma once
// Which programs read the small stored files they open: a program whose last
// open of one was read from gets the next one's download started at its open
// (support/stored_reads.h), so that the bytes are on their way while the
// open's reply and the program's first read travel. A program whose last such
// open was closed unread gets none, nor does one that ever copied a file on
// the drive's side (its opens of sources move no bytes). Programs are told
// apart by name (the task name of the packet's sender). Task process only.
#include <cstddef>
#include <deque>
#include <string>

class ReadingPrograms {
  public:
    // True when program's last open of a small stored file was read from.
    bool readsNext(const std::string& program) const;
    // program read from a small stored file it opened.
    void read(const std::string& program);
    // program closed a small stored file it opened unread.
    void notRead(const std::string& program);
    // program had a file it opened copied on the drive's side.
    void copied(const std::string& program);

  private:
    // The most programs remembered of each kind; the one seen longest ago goes
    // first.
    static constexpr size_t kRemembered = 16;
    std::deque<std::string> readers_; // the latest last
    std::deque<std::string> copiers_; // the latest last
};
