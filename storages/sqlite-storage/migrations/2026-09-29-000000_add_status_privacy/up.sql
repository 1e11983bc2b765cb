ALTER TABLE device ADD COLUMN status_privacy BLOB;
