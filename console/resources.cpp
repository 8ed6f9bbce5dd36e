/*
 * Supplies the console's strings, menus and pictures from code, looked up by the ids of
 * resource.h. Strings come from one table, and menus and strip bitmaps are built on the first
 * request and then shared through pointers to static objects. Strip tiles are drawn as COLORREF
 * pixels on a mask colour, while dialog pictures are drawn on a transparent ARGB canvas;
 * TilePicture converts from the first form to the second. Dialog pictures become available by name
 * only once RegisterPictures has run.
 */
#include "console/resources.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "console/resource.h"
#include "platform/base/text.h"
#include "platform/ui/resources.h"

namespace console {
namespace {

// Built on the first call and kept for the life of the program. Keys must be unique, since a map
// keeps just one of two entries with the same key and reports nothing. Placeholders such as %1 and
// {} are returned as they stand; filling them in is left to the caller.
const std::map<int, const char*>& StringTable() {
  static const std::map<int, const char*> table = {
      {IDS_TRAINING_DATA, "Training Data"},
      {IDS_MANAGEMENT, "Management"},
      {IDS_SECURITY_ALERT_LOG, "Security Alert Log"},
      {IDS_NOT_ACCESSIBLE, "The computer is not accessible on your network!"},
      {IDS_SERVICES, "Services"},
      {IDS_POLICY, "Policy"},
      {IDS_RULES, "Rules"},
      {IDS_ASK_DELETE_RECORD, "Do you really want to delete this record from training database?"},
      {IDS_REQUESTS, "Requests"},
      {IDS_IP_ADDRESSES, "IP Addresses"},
      {IDS_REQUESTS_CLASSIFICATION, "Requests Classification"},
      {IDS_ASK_DELETE_ADDRESS_SET, "Do you really want to delete this address set?"},
      {IDS_ASK_DELETE_CLASSIFIER,
       "Do you really want to delete this classifier (deleting classifiers can brake system "
       "functionality)?"},
      {IDS_POSITIVE_NUMBER, "Please enter positive numeric value"},
      {IDS_ASK_DELETE_RECORDS, "Do you really want to delete records from training database?"},
      {IDS_EVENT_DETAILS, "Event Details"},
      {IDS_SERVICE_PROPERTIES, "Service Properties"},
      {IDS_HELP_FILE, "rm_help.chm"},
      {IDS_ENGINE_SETTINGS, "Advanced Behavioral Engine Settings"},
      {IDS_RETRAIN_NOW, "Retrain Metabase Now"},
      {IDS_UNTRUSTED_EVENTS, "Untrusted Events"},
      {IDS_CALCULATE, "Calculate"},
      {IDS_TRUSTED_EVENTS, "Trusted Events"},
      {ID_TRAINING_MODE, "Training Mode"},
      {ID_MONITORING_INACTIVE, "Monitoring - Inactive"},
      {ID_MONITORING_ACTIVE, "Monitoring - Active"},
      // Policy rows.
      {IDS_POLICY_SETTINGS, "Policy Settings"},
      {IDS_TRAINING_LIMIT,
       "No more than 10000 records can be used for Training. Please designate a number <10000 and "
       "then click OK."},
      {IDS_POLICY_PROPERTIES, "Policy Properties"},
      {IDS_THREAT_PROPERTIES, "Threat Management Properties"},
      // Address-set editors.
      {127, "The value in the From box must be lower them the value in the To box."},
      // The file-download dialog.
      {166, "%1 from %2"},
      {167, "Connected to %1"},
      {168, "Resolving name: %1"},
      {169, "Resolved name to %1"},
      {170, "Connecting to %1"},
      {171, "Redirecting to %1"},
      {172, "Getting file information"},
      {174, "An error occurred while attempting to download the file, Error:%1"},
      {175, "An error occurred connecting to the server, Error:%1"},
      {176, "%1 Bytes/Sec"},
      {177, "%1 KB/Sec"},
      {179, "An error occured while opening the file to be downloaded, Error:%1"},
      {180, "Aborting transfer"},
      {181, "Failed to receive a valid response from the server"},
      {182, "Failed to receive a valid HTTP response from the server"},
      {183, "An error occurred while downloading the file, Error:%1"},
      {184, "%1% of %2 Completed"},
      {185, "Retrieving the file"},
      {186, "%1 of %2"},
      {187, "%1 sec"},
      {188, "%1 min"},
      {189, "%1 min %2 sec"},
      {190, "%1 Bytes"},
      {191, "%1 KB"},
      {192, "%1 MB"},
      {193, "%1 (%2 copied)"},
      // The Requests node and its rule-map pages.
      {112, "HTTP Method"},
      {130, "Memory allocation error.\nPlease close some applications and try again."},
      {137, "Weight"},
      {138, "Request"},
      {139, "Please enter numeric value between 1 and 255."},
      {143, "anywhere"},
      {144, "right"},
      {149, "Allow"},
      {150, "Deny"},
      {152, "Status"},
      {194, "Notify"},
      {199, "AutoBlockIP"},
      {205, "Rules Properties"},
      {212, "General"},
      // Classifier editors.
      {132, "None"},
      {134, "Invalid threshold value.  Please correct the value and save it again."},
      {135, "Classifier"},
      // Address-set pages.
      {125, "From"},
      {126, "To"},
      {129, "Addresses"},
      {131, "The name is empty or not valid.  Enter a valid name."},
      {200, "Time"},
      {201, "Unblock After"},
      // The security alert log.
      {147, "Some events couldn't be added to training database!"},
      // The Services row's pages.
      {IDS_FIREWALL, "Firewall"},
      // The rule-map pages' column titles and refusals.
      {141, "Signature"},
      {142, "Appears"},
      {148, "Except"},
      {195, "URL Signature"},
      {196, "Requests"},
      {197, "Seconds"},
      {198, "Enable"},
      {209, "GET"},
      {210, "POST"},
      {211, "Cookie"},
      {213, "Operator \"{}\" currently is not supported"},
      {352, "Parameter"},
  };
  return table;
}

// Gives known menu ids a valid menu without items, so that LoadMenuResource can keep null for
// unknown ids.
qm::mmc::MenuResource EmptyMenu() { return {}; }

// Only the first popup is filled. Separators carry id 0, and the command for all servers starts
// greyed.
qm::mmc::MenuResource ComputerMenu() {
  qm::mmc::MenuResource m;
  m.popups[0] = {
      {u"", 0, MF_SEPARATOR},
      {u"Apply Settings to All Servers", ID_APPLY_TO_ALL, MF_GRAYED},
      {u"Purge Older Security Alerts", ID_PURGE_ALERTS, MF_STRING},
      {u"Import Existing IIS Log", ID_IMPORT_IIS_LOG, MF_STRING},
      {u"", 0, MF_SEPARATOR},
  };
  return m;
}

qm::mmc::MenuResource RootMenu() {
  qm::mmc::MenuResource m;
  m.popups[0] = {
      {u"&About", ID_ABOUT, MF_STRING},
      // Enabled: it is how a computer removed from the console comes back.
      {u"New Server to Defend...", ID_NEW_SERVER, MF_STRING},
  };
  return m;
}

// The pictures are drawn here: each tile is a rounded shape in the node's
// colour on the mask colour, with a darker outline and a mark of its kind.
constexpr COLORREF kMask = 0xFFFF00;

// COLORREF keeps red in the low byte, so Rgb(40, 90, 170) is 0xAA5A28. Each argument must lie in 0
// to 255, because a larger one would spill into the next channel.
constexpr COLORREF Rgb(int r, int g, int b) {
  return static_cast<COLORREF>(r | (g << 8) | (b << 16));
}

// Tells DrawTile how to paint one tile; colours for outline and mark are not stored, as the
// outline is derived from fill and most marks are white.
struct TileLook {
  COLORREF fill;
  int mark;              // 0 plain, 1 folder tab, 2 screen, 3 lines, 4 cross, 5 tick, 6 "!"
  bool changed = false;  // a corner mark: the row was reclassified by hand
};

// Maps an image index to its look. It accepts any index, so a strip can be drawn without gaps even
// where resource.h names no constant.
TileLook LookOf(int index) {
  switch (index) {
    case IMG_ROOT: return {Rgb(40, 90, 170), 4};
    case IMG_TRAINING_DATA: return {Rgb(60, 150, 80), 3};
    case IMG_ALERT_LOG: return {Rgb(200, 60, 50), 3};
    case IMG_MANAGEMENT: return {Rgb(230, 190, 70), 1};
    case IMG_SERVICES: return {Rgb(120, 120, 200), 5};
    case IMG_POLICY: return {Rgb(150, 90, 160), 3};
    case IMG_RULES: return {Rgb(230, 190, 70), 1};
    case 9: return {Rgb(70, 170, 70), 5};
    case 10: return {Rgb(190, 70, 60), 4};
    case 11: return {Rgb(150, 90, 160), 0};
    // The three tiles differ only in red: 90, 120 and 150.
    case 12: case 13: case 14: return {Rgb(90 + 30 * (index - 12), 110, 150), 3};
    case IMG_COMPUTER: return {Rgb(90, 110, 130), 2};
    // The rows of the training data and the alert log, by their class: a
    // trusted event is green with a tick, an untrusted one orange with "!"
    // (as the event page's pictures); a provisional class (2, 3) is paler,
    // a class changed by hand has a corner mark.
    case IMG_ROW_TRUSTED: return {Rgb(50, 150, 70), 5};
    case IMG_ROW_UNTRUSTED: return {Rgb(225, 110, 30), 6};
    case IMG_ROW_TRUSTED_PROVISIONAL: return {Rgb(140, 185, 145), 5};
    case IMG_ROW_UNTRUSTED_PROVISIONAL: return {Rgb(230, 175, 135), 6};
    case IMG_ROW_TRUSTED_CHANGED: return {Rgb(50, 150, 70), 5, true};
    case IMG_ROW_UNTRUSTED_CHANGED: return {Rgb(225, 110, 30), 6, true};
    // Within the strip this serves indexes 18 and 19: 18 gets red 204 and a cross, 19 gets red 212
    // and a tick. Red stays within a byte only up to index 24.
    default: return {Rgb(60 + 8 * index, 140, 100), index % 2 ? 5 : 4};
  }
}

// Each channel is halved on its own, so no bit moves into its neighbour: (40, 90, 170) becomes
// (20, 45, 85).
COLORREF Darker(COLORREF c) {
  const int r = (c & 0xFF) / 2, g = ((c >> 8) & 0xFF) / 2, b = ((c >> 16) & 0xFF) / 2;
  return Rgb(r, g, b);
}

// slot is the place in the strip and index chooses the look; they differ when a single tile is
// drawn. The order matters: body first, then the mark, then the corner for a changed row, each
// painting over the one before.
void DrawTile(qm::mmc::Bitmap& strip, int slot, int index, int size) {
  const TileLook look = LookOf(index);
  const int x0 = slot * size;
  const int pad = size / 8;
  // There is no bounds check here, unlike Canvas::Put. Coordinates must stay within 0 to size - 1,
  // or the pixel lands in a neighbouring tile or outside the buffer.
  auto put = [&](int x, int y, COLORREF c) { strip.pixels[y * strip.width + x0 + x] = c; };
  for (int y = pad; y < size - pad; ++y)
    for (int x = pad; x < size - pad; ++x) {
      const bool corner = (x == pad || x == size - pad - 1) && (y == pad || y == size - pad - 1);
      // The four corner pixels keep the mask colour, which rounds the shape. At size 16 the body
      // spans 2 to 13 in both directions.
      if (corner) continue;
      const bool edge = x == pad || x == size - pad - 1 || y == pad || y == size - pad - 1;
      put(x, y, edge ? Darker(look.fill) : look.fill);
    }
  const COLORREF ink = Rgb(255, 255, 255);
  // Bounds of the area for the mark: 4 to 11 at size 16, and 8 to 23 at size 32.
  const int lo = size / 4, hi = size - size / 4 - 1;
  switch (look.mark) {
    case 1:
      for (int x = pad; x < size / 2; ++x) put(x, pad, Darker(look.fill)), put(x, pad + 1, ink);
      break;
    case 2:
      for (int y = lo; y <= hi - size / 8; ++y)
        for (int x = lo; x <= hi; ++x) put(x, y, Rgb(170, 210, 240));
      break;
    case 3:
      // The lower limit of 2 keeps the lines apart and the step above zero; size / 8 alone would
      // be 0 below size 8 and the loop would not end. Size 16 gives rows 4, 6, 8 and 10.
      for (int y = lo; y <= hi; y += std::max(2, size / 8))
        for (int x = lo; x <= hi; ++x) put(x, y, ink);
      break;
    case 4:
      for (int i = lo; i <= hi; ++i) put(i, i, ink), put(i, lo + hi - i, ink);
      break;
    case 5:
      // The short stroke goes down for a third of the width and the long one rises for two thirds
      // from the same point. At size 16 they run from (4, 8) to (6, 10) and from there to (10, 6).
      for (int i = 0; i <= (hi - lo) / 3; ++i) put(lo + i, size / 2 + i, ink);
      for (int i = 0; i <= 2 * (hi - lo) / 3; ++i)
        put(lo + (hi - lo) / 3 + i, size / 2 + (hi - lo) / 3 - i, ink);
      break;
    case 6: {
      // A bar and a dot, a pixel wider from 32 pixels on.
      const int mid = size / 2, wide = size >= 32 ? 1 : 0;
      // At size 16 the bar fills rows 3 to 7 and the dot rows 10 and 11, both in columns 7 and 8.
      // At size 32 the columns are 15 to 17.
      for (int y = lo - 1; y <= hi - size / 4; ++y)
        for (int x = mid - 1; x <= mid + wide; ++x) put(x, y, ink);
      for (int y = hi - 1; y <= hi + wide; ++y)
        for (int x = mid - 1; x <= mid + wide; ++x) put(x, y, ink);
      break;
    }
    default:
      break;
  }
  if (look.changed) {
    // A blue corner at the top right.
    const int corner = std::max(5, size / 4);
    // Each row starts one pixel further right, which makes a triangle: at size 16, row 2 covers x
    // 9 to 13 and row 6 only x 13. It also fills the corner pixel that the body left in the mask
    // colour.
    for (int y = pad; y < pad + corner; ++y)
      for (int x = size - pad - corner + (y - pad); x < size - pad; ++x) put(x, y, Rgb(40, 90, 200));
  }
}

// Everything starts in the mask colour, so whatever a tile does not paint remains background. Tile
// i shows look firstIndex + i.
qm::mmc::Bitmap DrawStrip(int size, int count, int firstIndex) {
  qm::mmc::Bitmap strip;
  strip.width = size * count;
  strip.height = size;
  strip.pixels.assign(static_cast<std::size_t>(strip.width) * size, kMask);
  for (int i = 0; i < count; ++i) DrawTile(strip, i, firstIndex + i, size);
  return strip;
}

// A strip of one tile, so look is passed as the first index and lands in slot 0.
qm::mmc::Bitmap DrawSingle(int size, int look) { return DrawStrip(size, 1, look); }

// --- the dialogs' pictures (0xAARRGGBB, drawn point by point) -------------------

constexpr std::uint32_t Argb(int r, int g, int b) {
  // Red is in the high byte here, the reverse of COLORREF, so values of the two kinds cannot be
  // exchanged. The top byte makes the colour opaque.
  return 0xFF000000u | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
         static_cast<std::uint32_t>(b);
}

// A small drawing surface for the dialog pictures. Later shapes overwrite earlier ones without
// blending, so callers draw the background first.
struct Canvas {
  explicit Canvas(int size) { image = {size, size, std::vector<std::uint32_t>(size * size, 0u)}; }
  void Put(int x, int y, std::uint32_t c) {
    // Points outside the image are dropped, so shapes may reach past the border.
    if (x >= 0 && y >= 0 && x < image.width && y < image.height) image.argb[y * image.width + x] = c;
  }
  // A filled disc with an outline.
  void Disc(double cx, double cy, double r, std::uint32_t fill, std::uint32_t edge) {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        // Distance is measured from the pixel's centre, hence the 0.5. The outer 1.5 pixels of the
        // radius take the edge colour.
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d <= r) Put(x, y, d > r - 1.5 ? edge : fill);
      }
  }
  // A thick line from (x0, y0) to (x1, y1).
  void Line(double x0, double y0, double x1, double y1, double width, std::uint32_t c) {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const double px = x + 0.5, py = y + 0.5, dx = x1 - x0, dy = y1 - y0;
        // t is the nearest point along the segment, held to 0 to 1 so that the ends come out
        // round. For a line from (0, 0) to (10, 0), the centre (12.5, 0.5) gives 1.25, cut to 1,
        // and is measured from (10, 0). The two end points must differ, or the division is by
        // zero.
        const double t = std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        if (std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)) <= width / 2) Put(x, y, c);
      }
  }
  // A shield: flat top, sides curving to a point at the bottom.
  void Shield(std::uint32_t fill, std::uint32_t edge) {
    const int n = image.width;
    for (int y = n / 16; y < n - n / 16; ++y) {
      const double v = static_cast<double>(y - n / 16) / (n - n / 8);  // 0 at the top, 1 at the point
      // The half width is constant over the upper 45 percent and then falls along a square root.
      // With n = 32 it is 12.8 at the top and about 9 at v = 0.725. The inner max keeps the root's
      // argument from going negative.
      const double half = (n * 0.4) * (v < 0.45 ? 1.0 : std::sqrt(std::max(0.0, 1 - (v - 0.45) / 0.55)));
      for (int x = 0; x < n; ++x) {
        const double d = std::abs(x + 0.5 - n / 2.0);
        if (d <= half) Put(x, y, d > half - 1.5 || y < n / 16 + 1.5 ? edge : fill);
      }
    }
  }
  qm::ui::ImagePixels image;
};

// A warning triangle with "!" (an untrusted event).
qm::ui::ImagePixels WarningPicture(int n) {
  Canvas c(n);
  for (int y = n / 8; y < n - n / 16; ++y) {
    // The half width grows by 0.58 a row from the top. With n = 32 it reaches 14.5 in the last
    // row, 29, so the triangle still fits the canvas.
    const double half = (y - n / 8.0) * 0.58;
    for (int x = 0; x < n; ++x) {
      const double d = std::abs(x + 0.5 - n / 2.0);
      if (d <= half) c.Put(x, y, d > half - 1.5 || y >= n - n / 16 - 1 ? Argb(130, 70, 0) : Argb(250, 190, 40));
    }
  }
  c.Line(n / 2.0, n * 0.38, n / 2.0, n * 0.66, n / 9.0, Argb(0, 0, 0));
  c.Disc(n / 2.0, n * 0.80, n / 16.0, Argb(0, 0, 0), Argb(0, 0, 0));
  return c.image;
}

// A green shield with a tick (a trusted event).
qm::ui::ImagePixels TrustedPicture(int n) {
  Canvas c(n);
  c.Shield(Argb(60, 160, 80), Argb(20, 70, 30));
  // Both strokes share the point (0.45, 0.62), so the tick has no gap at its bend.
  c.Line(n * 0.32, n * 0.48, n * 0.45, n * 0.62, n / 9.0, Argb(255, 255, 255));
  c.Line(n * 0.45, n * 0.62, n * 0.70, n * 0.32, n / 9.0, Argb(255, 255, 255));
  return c.image;
}

// A running (green, tick) or stopped (red, bar) status light.
qm::ui::ImagePixels StatusPicture(int n, bool on) {
  Canvas c(n);
  // The half pixel taken off the radius keeps the outline inside the canvas.
  c.Disc(n / 2.0, n / 2.0, n / 2.0 - 0.5, on ? Argb(50, 170, 70) : Argb(200, 50, 40),
         on ? Argb(20, 90, 30) : Argb(110, 20, 20));
  if (on) {
    c.Line(n * 0.28, n * 0.52, n * 0.44, n * 0.68, n / 7.0, Argb(255, 255, 255));
    c.Line(n * 0.44, n * 0.68, n * 0.72, n * 0.32, n / 7.0, Argb(255, 255, 255));
  } else {
    c.Line(n * 0.28, n * 0.5, n * 0.72, n * 0.5, n / 6.0, Argb(255, 255, 255));
  }
  return c.image;
}

// A brick wall (the packet filter).
qm::ui::ImagePixels FirewallPicture(int n) {
  Canvas c(n);
  const int row = n / 4;
  for (int y = n / 8; y < n - n / 8; ++y)
    for (int x = n / 16; x < n - n / 16; ++x) {
      const int r = (y - n / 8) / row;
      const int offset = (r % 2) * (n / 4);
      // Joints are the first line of each course and every n / 2 columns, shifted by half a brick
      // in odd courses. With n = 32, courses are 8 high; upright joints fall at x = 16 in even
      // courses and at 8 and 24 in odd ones. n must be at least 4, or row would be zero.
      const bool mortar = (y - n / 8) % row == 0 || (x + offset) % (n / 2) == 0;
      c.Put(x, y, mortar ? Argb(220, 215, 200) : Argb(180, 60, 40));
    }
  return c.image;
}

// The product's mark: a blue shield with a quill stroke.
qm::ui::ImagePixels ProductPicture(int n) {
  Canvas c(n);
  c.Shield(Argb(40, 110, 190), Argb(20, 40, 70));
  c.Line(n * 0.36, n * 0.70, n * 0.64, n * 0.30, n / 10.0, Argb(255, 255, 255));
  c.Line(n * 0.50, n * 0.50, n * 0.62, n * 0.56, n / 12.0, Argb(255, 255, 255));
  return c.image;
}

// A tile of the image strip as a picture (the mask colour transparent).
qm::ui::ImagePixels TilePicture(int n, int look) {
  const qm::mmc::Bitmap tile = DrawSingle(n, look);
  qm::ui::ImagePixels out{n, n, std::vector<std::uint32_t>(n * n, 0u)};
  for (int i = 0; i < n * n; ++i) {
    const COLORREF c = tile.pixels[i];
    // Mask pixels are skipped and stay at 0, fully transparent. The others have their channels put
    // into ARGB order, so a look painted in the mask colour itself would vanish.
    if (c != kMask) out.argb[i] = Argb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  }
  return out;
}

// The download clip: a sheet travels from the globe to the folder.
qm::ui::Clip DownloadClip() {
  constexpr int kFrames = 12, kWidth = 96, kHeight = 32;
  qm::ui::Clip clip;
  clip.frameMs = 90;
  for (int f = 0; f < kFrames; ++f) {
    // Canvas makes a square, so height and buffer are cut to 96 by 32 together before anything is
    // drawn; Put checks against these dimensions.
    Canvas c(kWidth);
    c.image.height = kHeight;
    c.image.argb.assign(static_cast<std::size_t>(kWidth) * kHeight, 0u);
    c.Disc(14, 16, 12, Argb(70, 130, 210), Argb(30, 60, 120));  // the globe
    c.Line(4, 16, 24, 16, 1.5, Argb(30, 60, 120));
    c.Line(14, 5, 14, 27, 1.5, Argb(30, 60, 120));
    for (int y = 10; y < 28; ++y)  // the folder
      for (int x = 70; x < 92; ++x) c.Put(x, y, y == 10 || y == 27 || x == 70 || x == 91 ? Argb(150, 110, 20) : Argb(235, 195, 80));
    for (int x = 70; x < 80; ++x) c.Put(x, 8, Argb(150, 110, 20)), c.Put(x, 9, Argb(235, 195, 80));
    // Multiplying before dividing lets the sheet arrive exactly: frame 0 gives 26, frame 5 gives
    // 45 and frame 11 gives 68. Dividing 42 by 11 first would end at 59. The sheet is drawn after
    // the folder and so passes in front of it.
    const int left = 26 + f * (68 - 26) / (kFrames - 1);  // the sheet on its way
    // Odd frames sit one pixel lower, which makes the sheet bob.
    const int top = 8 + (f % 2);
    for (int y = top; y < top + 14; ++y)
      for (int x = left; x < left + 10; ++x)
        c.Put(x, y, y == top || y == top + 13 || x == left || x == left + 9 ? Argb(90, 90, 90) : Argb(255, 255, 255));
    for (int y = top + 4; y < top + 12; y += 3) c.Line(left + 2, y, left + 7, y, 1, Argb(120, 120, 120));
    // The canvas belongs to this frame alone, so its pixels can be moved out instead of copied.
    clip.frames.push_back(std::move(c.image));
  }
  return clip;
}

}  // namespace

void RegisterPictures() {
  // The static's initialiser runs once, even with concurrent callers, so repeated calls register
  // nothing again. The returned true only gives the static a value.
  static const bool once = [] {
    // These names are separate from the ids of LoadBitmapResource: "201" is the brick wall here,
    // while bitmap id 201 is the root tile.
    qm::ui::RegisterImage(kPictureModule, "201", FirewallPicture(32));
    qm::ui::RegisterImage(kPictureModule, "204", StatusPicture(32, true));
    qm::ui::RegisterImage(kPictureModule, "205", StatusPicture(32, false));
    qm::ui::RegisterImage(kPictureModule, "211", TilePicture(32, IMG_MANAGEMENT));
    qm::ui::RegisterImage(kPictureModule, "215", TilePicture(32, IMG_RULES));
    qm::ui::RegisterImage(kPictureModule, "225", TilePicture(32, IMG_TRAINING_DATA));
    qm::ui::RegisterImage(kPictureModule, "10002", ProductPicture(64));
    qm::ui::RegisterImage(kPictureModule, "warnImg.gif", WarningPicture(32));
    qm::ui::RegisterImage(kPictureModule, "warnImg2.gif", TrustedPicture(32));
    // The classify button: offered (green) for an untrusted event, grey for
    // one already trusted.
    qm::ui::RegisterImage(kPictureModule, "Classify_Button.gif", TrustedPicture(16));
    qm::ui::ImagePixels done = TrustedPicture(16);
    for (std::uint32_t& p : done.argb) {
      // The plain average of the three channels: the shield's (60, 160, 80) becomes 100 in each.
      // Alpha is carried over below, so the surroundings stay transparent.
      const std::uint32_t grey = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
      p = (p & 0xFF000000u) | (grey << 16) | (grey << 8) | grey;
    }
    qm::ui::RegisterImage(kPictureModule, "Classify_Button2.gif", std::move(done));
    qm::ui::RegisterClip(kPictureModule, "busy", DownloadClip());
    return true;
  }();
  (void)once;
}

std::u16string LoadString16(int id) { return qm::Utf8ToUtf16(LoadString8(id)); }

// An unknown id gives an empty string and no error, so a caller cannot tell it from an entry with
// empty text.
std::string LoadString8(int id) {
  const auto& table = StringTable();
  const auto it = table.find(id);
  return it == table.end() ? std::string() : std::string(it->second);
}

// The menus are static, so the pointers stay valid and every caller shares the same objects;
// callers must not delete them. The first call builds all four, whichever id is asked for, and an
// unknown id gives null.
const qm::mmc::MenuResource* LoadMenuResource(int id) {
  static const qm::mmc::MenuResource list = EmptyMenu();
  static const qm::mmc::MenuResource folder = EmptyMenu();
  static const qm::mmc::MenuResource computer = ComputerMenu();
  static const qm::mmc::MenuResource root = RootMenu();
  switch (id) {
    case IDR_MENU_LIST: return &list;
    case IDR_MENU_FOLDER: return &folder;
    case IDR_MENU_COMPUTER: return &computer;
    case IDR_MENU_ROOT: return &root;
    default: return nullptr;
  }
}

// Uses the common string table with the command id as key: ID_TRAINING_MODE gives "Training Mode",
// while ID_ABOUT has no entry and gives empty text.
std::u16string MenuStatusText(LONG commandId) { return LoadString16(static_cast<int>(commandId)); }

// The first call draws every bitmap, whichever id is asked for; later calls only return pointers
// to the static objects, which callers do not own. The strips are 352 by 16 and 704 by 32 pixels.
// An unknown id gives null.
const qm::mmc::Bitmap* LoadBitmapResource(int id) {
  static const qm::mmc::Bitmap strip16 = DrawStrip(16, kImageCount, 0);
  static const qm::mmc::Bitmap strip32 = DrawStrip(32, kImageCount, 0);
  static const qm::mmc::Bitmap folder16 = DrawSingle(16, IMG_ROOT);
  static const qm::mmc::Bitmap folder32 = DrawSingle(32, IMG_ROOT);
  static const qm::mmc::Bitmap computer = DrawSingle(32, IMG_COMPUTER);
  static const qm::mmc::Bitmap management = DrawSingle(32, IMG_MANAGEMENT);
  switch (id) {
    case IDB_STRIP_16: return &strip16;
    case IDB_STRIP_32: return &strip32;
    case IDB_FOLDER_16: return &folder16;
    // The snap-in icon and the large folder bitmap share one picture, the root tile, so changing
    // it affects both.
    case IDB_FOLDER_32: case IDI_SNAPIN: return &folder32;
    case IDI_COMPUTER: return &computer;
    case IDI_FOLDER: return &management;
    default: return nullptr;
  }
}

}  // namespace console
