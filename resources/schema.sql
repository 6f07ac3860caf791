-- The tables of a new pexor.DB: sqlite3 pexor.DB < resources/schema.sql
-- Safe to run again on an existing file. Every column that an insert does not
-- give starts as the empty text, which the loaders read as "" or 0.

-- One row per OKX API account. PASSPHRASE, Skey and ddapi hold the protected
-- form ("kvx1:" + Base64), never the plain secret.
CREATE TABLE IF NOT EXISTS "user" (
  "id"          INTEGER PRIMARY KEY AUTOINCREMENT,
  "name"        TEXT DEFAULT '',
  "apikey"      TEXT DEFAULT '',
  "PASSPHRASE"  TEXT DEFAULT '',
  "Skey"        TEXT DEFAULT '',
  "ddapi"       TEXT DEFAULT '',
  "documentary" TEXT DEFAULT '',
  "password"    TEXT DEFAULT ''
);

-- One row per trading task; profit, signal and commission are written back
-- when the main window closes.
CREATE TABLE IF NOT EXISTS "transaction" (
  "id"          INTEGER PRIMARY KEY AUTOINCREMENT,
  "jiaoyi"      TEXT DEFAULT '',
  "password"    TEXT DEFAULT '',
  "notes"       TEXT DEFAULT '',
  "index"       TEXT DEFAULT '',
  "profit"      TEXT DEFAULT '',
  "signal"      TEXT DEFAULT '',
  "commission"  TEXT DEFAULT ''
);
