DROP INDEX IF EXISTS idx_skdm_recipients_group;
DROP TABLE skdm_recipients;
