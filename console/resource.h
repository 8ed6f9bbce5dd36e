// Resource ids of the console snap-in: strings, menus, dialogs, icons and
// image strips.
#pragma once

// Strings.
inline constexpr int IDS_TRAINING_DATA = 101;
// A string needs both a constant here and an entry in the table of resources.cpp; an id without an
// entry loads as an empty string. Numbers need to be unique only within one kind of resource: 101
// is both a string and a menu, because each kind has its own lookup.
inline constexpr int IDS_MANAGEMENT = 102;
inline constexpr int IDS_SECURITY_ALERT_LOG = 103;
inline constexpr int IDS_NOT_ACCESSIBLE = 106;
inline constexpr int IDS_SERVICES = 108;
inline constexpr int IDS_POLICY = 109;
inline constexpr int IDS_RULES = 110;
inline constexpr int IDS_ASK_DELETE_RECORD = 111;
inline constexpr int IDS_REQUESTS = 122;
inline constexpr int IDS_IP_ADDRESSES = 123;
inline constexpr int IDS_REQUESTS_CLASSIFICATION = 124;
inline constexpr int IDS_ASK_DELETE_ADDRESS_SET = 128;
inline constexpr int IDS_ASK_DELETE_CLASSIFIER = 133;
inline constexpr int IDS_POSITIVE_NUMBER = 145;
inline constexpr int IDS_ASK_DELETE_RECORDS = 146;
inline constexpr int IDS_EVENTS_NOT_ADDED = 147;
inline constexpr int IDS_EVENT_DETAILS = 151;
inline constexpr int IDS_SERVICE_PROPERTIES = 207;
// The text behind this id is a file name, not a message for the user.
inline constexpr int IDS_HELP_FILE = 234;
inline constexpr int IDS_ENGINE_SETTINGS = 246;
inline constexpr int IDS_RETRAIN_NOW = 262;
inline constexpr int IDS_UNTRUSTED_EVENTS = 263;
inline constexpr int IDS_CALCULATE = 330;
inline constexpr int IDS_TRUSTED_EVENTS = 335;

// Menus.
inline constexpr int IDR_MENU_LIST = 101;
// This menu and IDR_MENU_LIST load as menus without items, not as null.
inline constexpr int IDR_MENU_FOLDER = 103;
inline constexpr int IDR_MENU_COMPUTER = 261;
inline constexpr int IDR_MENU_ROOT = 262;

// Commands.
inline constexpr int ID_NEW_SERVER = 32770;
inline constexpr int ID_ABOUT = 32771;
inline constexpr int ID_RESTORE_DEFAULTS = 32769;
inline constexpr int ID_PURGE_ALERTS = 32780;
inline constexpr int ID_IMPORT_IIS_LOG = 32797;
inline constexpr int ID_APPLY_TO_ALL = 32822;
inline constexpr int ID_SECURITY_MODE = 200;
inline constexpr int ID_MODE_SEPARATOR = 300;
// The three mode commands are also keys of the string table, which holds their captions, so a new
// string must not reuse these numbers.
inline constexpr int ID_TRAINING_MODE = 32807;
inline constexpr int ID_MONITORING_INACTIVE = 32808;
inline constexpr int ID_MONITORING_ACTIVE = 32810;

// Dialogs.
inline constexpr int IDD_NEW_COMPUTER = 235;
inline constexpr int IDC_MACHINE = 236;
inline constexpr int IDC_BROWSE = 237;
inline constexpr int IDC_OPTIONS = 246;
inline constexpr int IDC_USER = 247;
inline constexpr int IDC_USER_LABEL = 248;
inline constexpr int IDC_PASSWORD_LABEL = 249;
inline constexpr int IDC_PASSWORD = 250;
inline constexpr int IDD_ABOUT = 10001;
inline constexpr int IDB_ABOUT = 10002;
inline constexpr int IDC_ABOUT_TEXT = 10003;
inline constexpr int IDC_ABOUT_CONTACT = 10004;
inline constexpr int IDD_EMPTY_PAGE = 104;

// Icons and bitmaps.
inline constexpr int IDI_SNAPIN = 201;
// Bitmaps and icons go through the same switch in LoadBitmapResource, so IDB_ and IDI_ values must
// differ from one another.
inline constexpr int IDB_FOLDER_16 = 202;
inline constexpr int IDB_FOLDER_32 = 203;
inline constexpr int IDI_COMPUTER = 204;
inline constexpr int IDI_FOLDER = 205;
inline constexpr int IDB_STRIP_16 = 217;
inline constexpr int IDB_STRIP_32 = 218;

// Registration scripts.
inline constexpr int IDR_IDS = 108;
inline constexpr int IDR_IDSABOUT = 109;

// Image indexes of the strips.
inline constexpr int IMG_ROOT = 0;
// An index is a tile's position in the strip: tile 6 starts at x = 96 in the 16-pixel strip and at
// x = 192 in the 32-pixel one. Changing a value therefore also changes which picture is drawn
// there, through LookOf.
inline constexpr int IMG_TRAINING_DATA = 1;
inline constexpr int IMG_ALERT_LOG = 2;
inline constexpr int IMG_MANAGEMENT = 3;
inline constexpr int IMG_SERVICES = 6;
inline constexpr int IMG_POLICY = 7;
inline constexpr int IMG_RULES = 8;
inline constexpr int IMG_COMPUTER = 15;
// The rows of the training data and the alert log (trainingItemImage,
// alertLogItemImage): class 0 and 2 are trusted, 1 and 3 untrusted; 2 and 3
// provisional; a class changed by hand (Modified) has its own pictures.
inline constexpr int IMG_ROW_TRUSTED = 4;
inline constexpr int IMG_ROW_UNTRUSTED = 5;
// The provisional and changed pairs keep the order trusted, then untrusted, but do not follow
// directly on the plain pair 4 and 5.
inline constexpr int IMG_ROW_TRUSTED_PROVISIONAL = 16;
inline constexpr int IMG_ROW_UNTRUSTED_PROVISIONAL = 17;
inline constexpr int IMG_ROW_TRUSTED_CHANGED = 20;
inline constexpr int IMG_ROW_UNTRUSTED_CHANGED = 21;
// One more than the highest index, 21. Both strips are drawn with this many tiles, so a new
// picture past the end needs a larger count.
inline constexpr int kImageCount = 22;

// Policy rows: page titles, sheet captions and the training-duration limit.
inline constexpr int IDS_POLICY_SETTINGS = 120;
inline constexpr int IDS_TRAINING_LIMIT = 121;
inline constexpr int IDS_POLICY_PROPERTIES = 206;
inline constexpr int IDS_THREAT_PROPERTIES = 208;

// The Services row's pages.
inline constexpr int IDS_FIREWALL = 155;
