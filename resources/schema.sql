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

-- The orders still awaiting their fill, so that they outlive the program:
-- a row is written when an order is queued for follow-up and deleted once
-- the watcher is done with it. account_id and task_id name rows of "user"
-- and "transaction"; mode is the follow-up mode ("", "1", "2"); by_client_id
-- is 1 when ordId holds a client order id; queued_ms is the Unix time in ms.
-- credited is 1 once the fill is in its task's totals (written in the same
-- transaction as those totals): only its protection is still to come.
-- has_settings is 1 when the columns after it hold the protection of the
-- alert that placed the order (0: not known; its follow-up leaves the
-- position's protective orders as they are).
CREATE TABLE IF NOT EXISTS "pending_order" (
  "id"              INTEGER PRIMARY KEY AUTOINCREMENT,
  "ordId"           TEXT DEFAULT '',
  "instId"          TEXT DEFAULT '',
  "account_id"      TEXT DEFAULT '',
  "task_id"         TEXT DEFAULT '',
  "mode"            TEXT DEFAULT '',
  "by_client_id"    INTEGER DEFAULT 0,
  "queued_ms"       INTEGER DEFAULT 0,
  "credited"        INTEGER DEFAULT 0,
  "has_settings"    INTEGER DEFAULT 0,
  "jiaoyi"          TEXT DEFAULT '',
  "tdMode"          TEXT DEFAULT '',
  "ordType"         TEXT DEFAULT '',
  "takeprofit"      INTEGER DEFAULT 0,
  "TakeProfitRatio" REAL DEFAULT 0,
  "Stoplossratio"   REAL DEFAULT 0,
  "callbackSpread"  REAL DEFAULT 0,
  "callbackRatio"   REAL DEFAULT 0
);

-- The protection standing on each account's position in each coin, so that
-- it outlives the program as the orders do: the settings of the newest order
-- whose protective order is in place (has_settings 1; placed_ms is when that
-- order was placed, Unix time in ms; fill_side and fill_price are its fill,
-- where the trigger prices start). An older order followed up after a
-- restart leaves these in force and only resizes the protective order.
-- bare_told is 1 while the run log has named the position bare, so that its
-- protection, once placed, is named too.
CREATE TABLE IF NOT EXISTS "standing_protection" (
  "account_id"      TEXT NOT NULL,
  "instId"          TEXT NOT NULL,
  "placed_ms"       INTEGER DEFAULT -1,
  "has_settings"    INTEGER DEFAULT 0,
  "jiaoyi"          TEXT DEFAULT '',
  "tdMode"          TEXT DEFAULT '',
  "ordType"         TEXT DEFAULT '',
  "takeprofit"      INTEGER DEFAULT 0,
  "TakeProfitRatio" REAL DEFAULT 0,
  "Stoplossratio"   REAL DEFAULT 0,
  "callbackSpread"  REAL DEFAULT 0,
  "callbackRatio"   REAL DEFAULT 0,
  "fill_side"       TEXT DEFAULT '',
  "fill_price"      TEXT DEFAULT '',
  "bare_told"       INTEGER DEFAULT 0,
  PRIMARY KEY ("account_id", "instId")
);
