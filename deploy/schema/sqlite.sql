-- Quillmarch NX database schema, SQLite (the embedded default).
--
-- The database layer runs this script, inside one transaction, the first time
-- it opens a database file (PRAGMA user_version 0), then sets user_version to
-- 3. It can also be run by hand: sqlite3 /var/lib/quillmarch/db/RMDB.sqlite < sqlite.sql
-- A database of version 1 gets the column intrusion_log.QueryString added
-- (ALTER TABLE intrusion_log ADD COLUMN QueryString TEXT COLLATE NOCASE);
-- one of version 1 or 2 gets this script again: every statement only adds
-- what is missing, so it gains the indexes of version 3.
--
-- Every text column compares without regard to (ASCII) case, as the system's
-- statements expect ('UserName' finds Username). Dates are stored as text
-- "yyyy-MM-dd HH:mm:ss" in columns declared DATETIME; the layer converts the
-- system's 'MM/dd/yyyy H:mm:ss' literals and hands dates back as dates.
-- Identity keys never reuse a value (AUTOINCREMENT), like SQL Server identities.

-- The mapping-rules document, row 0. The layer fills row 0 with the built-in
-- document when it creates the database (an empty text until one is given).
CREATE TABLE IF NOT EXISTS Rules (
  id    INTEGER PRIMARY KEY,
  Rules TEXT COLLATE NOCASE NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO Rules (id, Rules) VALUES (0, '');

-- Training database: one row per stored event ...
CREATE TABLE IF NOT EXISTS Vectors (
  ID           INTEGER PRIMARY KEY AUTOINCREMENT,
  DaT          DATETIME,
  FSDim        INTEGER,
  Dist         INTEGER,
  BlockingType TEXT COLLATE NOCASE,
  SecurityMode INTEGER,
  EventFrom    INTEGER,
  ServerName   TEXT COLLATE NOCASE,
  Modified     INTEGER NOT NULL DEFAULT 0
);

-- ... and its 14 request elements.
CREATE TABLE IF NOT EXISTS Elements (
  ID          INTEGER PRIMARY KEY AUTOINCREMENT,
  VectorID    INTEGER NOT NULL,
  OrgName     VARCHAR(31) COLLATE NOCASE,
  FSName      VARCHAR(31) COLLATE NOCASE,
  FSDim       INTEGER,
  OrgStrVal   VARCHAR(254) COLLATE NOCASE,
  FSType      VARCHAR(16) COLLATE NOCASE,
  FSNumVal    INTEGER NULL,
  FSByteArray BLOB NULL
);
CREATE INDEX IF NOT EXISTS IX_Elements_VectorID_OrgName ON Elements (VectorID, OrgName);
DROP INDEX IF EXISTS IX_Elements_VectorID;
CREATE INDEX IF NOT EXISTS IX_Elements_OrgStrVal ON Elements (OrgStrVal);
-- The training writer's duplicate lookup joins four element rows of a vector
-- (client host, user name, target, parameters). Only the target's number
-- tells requests apart (every request of a site may come from one client,
-- and parameters map to a handful of numbers), so the lookup starts there
-- and reaches the other three rows by vector. The statistics row tells the
-- planner that a target number names about one row: without it the planner
-- may start from the client host's text and walk every vector of that
-- client, for every record stored. ANALYZE replaces it with measured figures,
-- which lead to the same plan.
CREATE INDEX IF NOT EXISTS IX_Elements_Target ON Elements (FSNumVal, VectorID)
  WHERE OrgName = 'Target';
ANALYZE sqlite_schema;
INSERT INTO sqlite_stat1 (tbl, idx, stat)
  SELECT 'Elements', 'IX_Elements_Target', '1000000 1 1'
  WHERE NOT EXISTS (SELECT 1 FROM sqlite_stat1 WHERE idx = 'IX_Elements_Target');

-- The security alert log.
CREATE TABLE IF NOT EXISTS intrusion_log (
  EntryID        INTEGER PRIMARY KEY AUTOINCREMENT,
  CompName       TEXT COLLATE NOCASE,
  ClientHost     TEXT COLLATE NOCASE,
  Username       TEXT COLLATE NOCASE,
  ServerIP       TEXT COLLATE NOCASE,
  Operation      TEXT COLLATE NOCASE,
  Target         TEXT COLLATE NOCASE,
  Parameters     TEXT COLLATE NOCASE,
  ServiceStatus  INTEGER,
  Win32Status    INTEGER,
  BytesSent      INTEGER,
  BytesRecvd     INTEGER,
  ProcessingTime INTEGER,
  Time           DATETIME,
  BlockingType   TEXT COLLATE NOCASE,
  ClientHost_Num INTEGER,
  ServerIP_Num   INTEGER,
  Class          INTEGER,
  SecurityMode   INTEGER,
  EventFrom      INTEGER,
  BlockingTypeDW INTEGER,
  ServerName     TEXT COLLATE NOCASE,
  -- The request's query as the client sent it (Parameters holds the values
  -- the engine maps); NULL in rows written before it was recorded.
  QueryString    TEXT COLLATE NOCASE
);
CREATE INDEX IF NOT EXISTS IX_intrusion_log_CompName ON intrusion_log (CompName);
CREATE INDEX IF NOT EXISTS IX_intrusion_log_Target ON intrusion_log (Target);
CREATE INDEX IF NOT EXISTS IX_intrusion_log_Time ON intrusion_log (Time);

-- Lookup tables joined (inner joins) to intrusion_log and Vectors: one row
-- for every value the writers store.
CREATE TABLE IF NOT EXISTS securitymode_table (
  SecurityMode_ID   INTEGER PRIMARY KEY,
  SecurityMode_Text TEXT COLLATE NOCASE
);
INSERT OR IGNORE INTO securitymode_table (SecurityMode_ID, SecurityMode_Text) VALUES
  (1, 'Unknown'),
  (2, 'Old version entry'),
  (3, 'Training'),
  (4, 'Monitoring, active'),
  (5, 'Monitoring, inactive');

CREATE TABLE IF NOT EXISTS eventfrom_table (
  EventFrom_ID   INTEGER PRIMARY KEY,
  EventFrom_Text TEXT COLLATE NOCASE
);
INSERT OR IGNORE INTO eventfrom_table (EventFrom_ID, EventFrom_Text) VALUES
  (2, 'IIS filter'),
  (3, 'IIS log');

-- The log parser's condensed rows.
CREATE TABLE IF NOT EXISTS parser_log (
  entryID        INTEGER PRIMARY KEY AUTOINCREMENT,
  CompName       TEXT COLLATE NOCASE,
  ClientHost     TEXT COLLATE NOCASE,
  Username       TEXT COLLATE NOCASE,
  ServerIP       TEXT COLLATE NOCASE,
  Operation      TEXT COLLATE NOCASE,
  Target         TEXT COLLATE NOCASE,
  Parameters     TEXT COLLATE NOCASE,
  ServiceStatus  INTEGER,
  Win32Status    INTEGER,
  BytesSent      INTEGER,
  BytesRecvd     INTEGER,
  ProcessingTime INTEGER,
  Time           DATETIME
);
CREATE INDEX IF NOT EXISTS IX_parser_log_Target ON parser_log (Target);

-- Row counts of the tables the system counts before every insert (the
-- intrusion log stops at 100,000 rows, the training database at its limit).
-- Triggers keep them exact, inside the same transaction as the change; the
-- layer answers "select count(*) from intrusion_log" (and Vectors), without
-- a condition, from here instead of walking the table.
CREATE TABLE IF NOT EXISTS qm_row_counts (
  tbl TEXT PRIMARY KEY COLLATE NOCASE,
  n   INTEGER NOT NULL
);
INSERT OR IGNORE INTO qm_row_counts (tbl, n) VALUES
  ('intrusion_log', (SELECT count(*) FROM intrusion_log)),
  ('Vectors', (SELECT count(*) FROM Vectors));
CREATE TRIGGER IF NOT EXISTS qm_count_intrusion_log_insert AFTER INSERT ON intrusion_log
BEGIN
  UPDATE qm_row_counts SET n = n + 1 WHERE tbl = 'intrusion_log';
END;
CREATE TRIGGER IF NOT EXISTS qm_count_intrusion_log_delete AFTER DELETE ON intrusion_log
BEGIN
  UPDATE qm_row_counts SET n = n - 1 WHERE tbl = 'intrusion_log';
END;
CREATE TRIGGER IF NOT EXISTS qm_count_vectors_insert AFTER INSERT ON Vectors
BEGIN
  UPDATE qm_row_counts SET n = n + 1 WHERE tbl = 'Vectors';
END;
CREATE TRIGGER IF NOT EXISTS qm_count_vectors_delete AFTER DELETE ON Vectors
BEGIN
  UPDATE qm_row_counts SET n = n - 1 WHERE tbl = 'Vectors';
END;

-- Dates bound as the system's text "MM/dd/yyyy H:mm:ss" (rather than as date
-- values) are turned into the stored form as they arrive, so every stored
-- date sorts and compares as a time. (Literals in statement texts are turned
-- by the layer before the statement runs.)
CREATE TRIGGER IF NOT EXISTS qm_date_intrusion_log_Time_insert AFTER INSERT ON intrusion_log
WHEN NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE intrusion_log SET Time =
    substr(NEW.Time, 7, 4) || '-' || substr(NEW.Time, 1, 2) || '-' || substr(NEW.Time, 4, 2) || ' ' ||
    CASE length(substr(NEW.Time, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.Time, 12)
  WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS qm_date_intrusion_log_Time_update AFTER UPDATE OF Time ON intrusion_log
WHEN NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE intrusion_log SET Time =
    substr(NEW.Time, 7, 4) || '-' || substr(NEW.Time, 1, 2) || '-' || substr(NEW.Time, 4, 2) || ' ' ||
    CASE length(substr(NEW.Time, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.Time, 12)
  WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS qm_date_parser_log_Time_insert AFTER INSERT ON parser_log
WHEN NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE parser_log SET Time =
    substr(NEW.Time, 7, 4) || '-' || substr(NEW.Time, 1, 2) || '-' || substr(NEW.Time, 4, 2) || ' ' ||
    CASE length(substr(NEW.Time, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.Time, 12)
  WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS qm_date_parser_log_Time_update AFTER UPDATE OF Time ON parser_log
WHEN NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.Time GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE parser_log SET Time =
    substr(NEW.Time, 7, 4) || '-' || substr(NEW.Time, 1, 2) || '-' || substr(NEW.Time, 4, 2) || ' ' ||
    CASE length(substr(NEW.Time, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.Time, 12)
  WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS qm_date_Vectors_DaT_insert AFTER INSERT ON Vectors
WHEN NEW.DaT GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.DaT GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE Vectors SET DaT =
    substr(NEW.DaT, 7, 4) || '-' || substr(NEW.DaT, 1, 2) || '-' || substr(NEW.DaT, 4, 2) || ' ' ||
    CASE length(substr(NEW.DaT, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.DaT, 12)
  WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS qm_date_Vectors_DaT_update AFTER UPDATE OF DaT ON Vectors
WHEN NEW.DaT GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9]:[0-9][0-9]:[0-9][0-9]' OR
  NEW.DaT GLOB '[0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'
BEGIN
  UPDATE Vectors SET DaT =
    substr(NEW.DaT, 7, 4) || '-' || substr(NEW.DaT, 1, 2) || '-' || substr(NEW.DaT, 4, 2) || ' ' ||
    CASE length(substr(NEW.DaT, 12)) WHEN 7 THEN '0' ELSE '' END || substr(NEW.DaT, 12)
  WHERE rowid = NEW.rowid;
END;
