CREATE TABLE IF NOT EXISTS "user" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "name" TEXT,
  "apikey" TEXT,
  "PASSPHRASE" TEXT,
  "Skey" TEXT,
  "ddapi" TEXT,
  "documentary" TEXT,
  "password" TEXT
);
CREATE TABLE IF NOT EXISTS "transaction" (
  "id" INTEGER PRIMARY KEY AUTOINCREMENT,
  "jiaoyi" TEXT,
  "password" TEXT,
  "notes" TEXT,
  "index" TEXT,
  "profit" TEXT,
  "signal" TEXT,
  "commission" TEXT
);
