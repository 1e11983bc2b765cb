ALTER TABLE device DROP COLUMN status_privacy;
