// The sentences the scanning screen shows for scanner, save and import
// failures.
#include <gtest/gtest.h>

#include <string>

#include "film_scanner/types.hpp"
#include "scan/friendly.hpp"

namespace {

namespace types = film_scanner::types;
using types::SaneStatus;
using types::ScanError;

// Ends with an open bracket; each case that uses it adds the error's own text and the closing one.
const std::string kStopped =
    "The scanner stopped responding. Check the USB cable, switch the scanner off and on, then try again. (";

// The expected details come from `to_string()` rather than fixed text, so the library may reword
// an error without breaking this test. The sentences around them are fixed.
TEST(Friendly, EveryScannerErrorKind) {
  struct Case {
    ScanError error;
    std::string sentence;
  };
  // Errors the user can act on get a sentence without technical detail: the `x` of
  // `helper_unavailable` is dropped, and a rejected login reads the same as a helper that didn't
  // start. Protocol and I/O errors, and scanner statuses without a sentence of their own, keep the
  // detail in brackets. `Jammed` and `NoDocs` share one sentence about the film holder.
  const Case cases[] = {
      {ScanError::helper_unavailable("x"),
       "Vantrel couldn't start its scanner component. Try again, or restart Vantrel."},
      {ScanError::auth_rejected(), "Vantrel couldn't start its scanner component. Try again, or restart Vantrel."},
      {ScanError::protocol("bad word"), kStopped + ScanError::protocol("bad word").to_string() + ")"},
      {ScanError::io_error(types::IoError::unexpected_eof()),
       kStopped + ScanError::io_error(types::IoError::unexpected_eof()).to_string() + ")"},
      {ScanError::sane(SaneStatus::DeviceBusy, "open"),
       "The scanner is busy. Wait a moment, or quit other scanning apps (VueScan, SilverFast, Plustek's own "
       "software), then try again."},
      {ScanError::sane(SaneStatus::Jammed, "read"),
       "The scanner couldn't find film to scan. Check that the film holder is pushed in and a frame has clicked "
       "into place, then try again."},
      {ScanError::sane(SaneStatus::NoDocs, "read"),
       "The scanner couldn't find film to scan. Check that the film holder is pushed in and a frame has clicked "
       "into place, then try again."},
      {ScanError::sane(SaneStatus::CoverOpen, "read"),
       "The scanner reports that it is open. Check the film holder and the scanner, then try again."},
      {ScanError::sane(SaneStatus::NoMem, "start"),
       "The scanner ran out of memory. Try the Quick setting, or switch the scanner off and on, then try again."},
      {ScanError::sane(SaneStatus::AccessDenied, "open"),
       "The scanner's device permissions don't let Vantrel use it. Add your user to the \"scanner\" group, log "
       "out and back in, then try again."},
      // Only the library's own cancel is "Scan cancelled.".
      {ScanError::sane(SaneStatus::Cancelled, "read"),
       kStopped + ScanError::sane(SaneStatus::Cancelled, "read").to_string() + ")"},
      {ScanError::sane(SaneStatus::IoError, "read"),
       kStopped + ScanError::sane(SaneStatus::IoError, "read").to_string() + ")"},
      {ScanError::sane(SaneStatus::Inval, "set"), kStopped + ScanError::sane(SaneStatus::Inval, "set").to_string() + ")"},
      {ScanError::no_device(), "No scanner found. Plug it in, switch it on, and try again."},
      {ScanError::unsupported("resolution", "4800", {"300", "600"}),
       "Your scanner doesn't support this quality setting. Choose the other quality and try again."},
      {ScanError::cancelled(), "Scan cancelled."},
      {ScanError::tiff("Invalid dimensions: 0x0."),
       "The scan didn't work. Switch the scanner off and on, then try again. (" +
           ScanError::tiff("Invalid dimensions: 0x0.").to_string() + ")"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its error text, since the table has no name column.
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(app_lib::scan::friendly(c.error), c.sentence);
  }
}

// The input is plain text, not a typed error, so the sentence is chosen by what the text contains.
TEST(Friendly, SaveErrors) {
  // Begins with a space because it is joined straight onto the end of a sentence.
  const std::string safe = " Your scans are safe; nothing was saved.";
  // The first two texts are already written for the user and pass through unchanged, without the
  // reassurance. The others are system messages, whose path and error number are left out of the
  // sentence. The text holding both "No space left" and "Permission denied" gets the disk space
  // sentence, so that rule has to be tested before the permission one. A text that matches no rule
  // still gets the reassurance.
  const std::pair<std::string, std::string> cases[] = {
      {"There are no photos to save.", "There are no photos to save."},
      {"Photo 3 is missing from the scans.", "Photo 3 is missing from the scans."},
      // The first rule that matches wins.
      {"/m/x: No space left on device (os error 28); Permission denied",
       "There isn't enough free space there. Free up some space or choose another place." + safe},
      {"/Volumes/Card/Roll: Read-only file system (os error 30)",
       "Vantrel can't save in that folder. Click Change and choose another folder, such as Pictures." + safe},
      {"/x: Operation not permitted (os error 1)",
       "Vantrel can't save in that folder. Click Change and choose another folder, such as Pictures." + safe},
      {"/gone: No such file or directory (os error 2)",
       "That folder couldn't be found. If it's on an external drive, check it's plugged in, or choose another "
       "folder." +
           safe},
      {"something odd", "Something went wrong while saving. Please try again." + safe},
  };
  for (const auto& [text, sentence] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(app_lib::scan::friendly_save_error(text), sentence);
  }
}

// Each sentence combines a name taken from the path with a reason taken from the text, so the
// table varies both.
TEST(Friendly, ImportErrors) {
  struct Case {
    // Bytes as the file system gives them, which need not be valid UTF-8.
    std::string path;
    std::string text;
    std::string sentence;
  };
  // The last part of the path becomes the name: `/d/sub/` gives `sub` despite the slash at the
  // end, while `/d/..` has no usable last part and is shown whole. The byte `FF` is not valid
  // UTF-8 and becomes the replacement character, bytes `EF BF BD`, so the sentence stays valid
  // text. For the reason, the iPhone message is already a sentence and is kept as it is, and a
  // text that fits no rule falls back to the unreadable photo sentence.
  const Case cases[] = {
      {"/scans/frame01.tif", "/scans/frame01.tif: No such file or directory (os error 2)",
       "Couldn't import frame01.tif: it couldn't be found (if it's on an external drive, check it's plugged in)."},
      {"/scans/frame01.tif", "decode: not a TIFF",
       "Couldn't import frame01.tif: Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it "
       "doesn't know."},
      {"/scans/IMG_1.HEIC", "Couldn't read the iPhone photo: bad box",
       "Couldn't import IMG_1.HEIC: Couldn't read the iPhone photo: bad box"},
      {"/d/a.jpg", "write: No space left on device (os error 28)", "Couldn't import a.jpg: the disk is full."},
      {"/d/a.jpg", "Permission denied (os error 13)",
       "Couldn't import a.jpg: Vantrel isn't allowed to use that folder or file."},
      // Case matters: "no space left" in lower case is no rule.
      {"/d/a.jpg", "no space left",
       "Couldn't import a.jpg: Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it "
       "doesn't know."},
      {"/d/sub/", "x", "Couldn't import sub: Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it doesn't know."},
      {"/d/..", "x", "Couldn't import /d/..: Vantrel can't read it as a photo. The file may be damaged, empty, or a kind it doesn't know."},
      {"/d/bad\xFFname.jpg", "x",
       "Couldn't import bad\xEF\xBF\xBDname.jpg: Vantrel can't read it as a photo. The file may be damaged, empty, or "
       "a kind it doesn't know."},
  };
  for (const auto& c : cases) {
    // The path is part of the trace because several cases share the text `x`.
    SCOPED_TRACE(c.path + " " + c.text);
    EXPECT_EQ(app_lib::scan::friendly_import_error(c.path, c.text), c.sentence);
  }
}

}  // namespace
