#include "console/resources.h"

#include <algorithm>
#include <map>

#include "console/resource.h"
#include "platform/base/text.h"

namespace console {
namespace {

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

qm::mmc::MenuResource EmptyMenu() { return {}; }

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
      {u"New Server to Defend...", ID_NEW_SERVER, MF_GRAYED},
  };
  return m;
}

// The pictures are drawn here: each tile is a rounded shape in the node's
// colour on the mask colour, with a darker outline and a mark of its kind.
constexpr COLORREF kMask = 0xFFFF00;

constexpr COLORREF Rgb(int r, int g, int b) {
  return static_cast<COLORREF>(r | (g << 8) | (b << 16));
}

struct TileLook {
  COLORREF fill;
  int mark;  // 0 plain, 1 folder tab, 2 screen, 3 lines, 4 cross, 5 tick
};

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
    case 12: case 13: case 14: return {Rgb(90 + 30 * (index - 12), 110, 150), 3};
    case IMG_COMPUTER: return {Rgb(90, 110, 130), 2};
    default: return {Rgb(60 + 8 * index, 140, 100), index % 2 ? 5 : 4};
  }
}

COLORREF Darker(COLORREF c) {
  const int r = (c & 0xFF) / 2, g = ((c >> 8) & 0xFF) / 2, b = ((c >> 16) & 0xFF) / 2;
  return Rgb(r, g, b);
}

void DrawTile(qm::mmc::Bitmap& strip, int slot, int index, int size) {
  const TileLook look = LookOf(index);
  const int x0 = slot * size;
  const int pad = size / 8;
  auto put = [&](int x, int y, COLORREF c) { strip.pixels[y * strip.width + x0 + x] = c; };
  for (int y = pad; y < size - pad; ++y)
    for (int x = pad; x < size - pad; ++x) {
      const bool corner = (x == pad || x == size - pad - 1) && (y == pad || y == size - pad - 1);
      if (corner) continue;
      const bool edge = x == pad || x == size - pad - 1 || y == pad || y == size - pad - 1;
      put(x, y, edge ? Darker(look.fill) : look.fill);
    }
  const COLORREF ink = Rgb(255, 255, 255);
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
      for (int y = lo; y <= hi; y += std::max(2, size / 8))
        for (int x = lo; x <= hi; ++x) put(x, y, ink);
      break;
    case 4:
      for (int i = lo; i <= hi; ++i) put(i, i, ink), put(i, lo + hi - i, ink);
      break;
    case 5:
      for (int i = 0; i <= (hi - lo) / 3; ++i) put(lo + i, size / 2 + i, ink);
      for (int i = 0; i <= 2 * (hi - lo) / 3; ++i)
        put(lo + (hi - lo) / 3 + i, size / 2 + (hi - lo) / 3 - i, ink);
      break;
    default:
      break;
  }
}

qm::mmc::Bitmap DrawStrip(int size, int count, int firstIndex) {
  qm::mmc::Bitmap strip;
  strip.width = size * count;
  strip.height = size;
  strip.pixels.assign(static_cast<std::size_t>(strip.width) * size, kMask);
  for (int i = 0; i < count; ++i) DrawTile(strip, i, firstIndex + i, size);
  return strip;
}

qm::mmc::Bitmap DrawSingle(int size, int look) { return DrawStrip(size, 1, look); }

}  // namespace

std::u16string LoadString16(int id) { return qm::Utf8ToUtf16(LoadString8(id)); }

std::string LoadString8(int id) {
  const auto& table = StringTable();
  const auto it = table.find(id);
  return it == table.end() ? std::string() : std::string(it->second);
}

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

std::u16string MenuStatusText(LONG commandId) { return LoadString16(static_cast<int>(commandId)); }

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
    case IDB_FOLDER_32: case IDI_SNAPIN: return &folder32;
    case IDI_COMPUTER: return &computer;
    case IDI_FOLDER: return &management;
    default: return nullptr;
  }
}

}  // namespace console
