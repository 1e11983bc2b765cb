ALTER TABLE msg_secrets ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE msg_secrets ADD COLUMN message_ts INTEGER NOT NULL DEFAULT 0;
-- Secrets kept before expiries existed age out over 30 days instead of living forever.
UPDATE msg_secrets SET expires_at = created_at + 2592000 WHERE expires_at = 0;
DROP INDEX IF EXISTS idx_msg_secrets_created;
CREATE INDEX idx_msg_secrets_expires ON msg_secrets (device_id, expires_at);
