ALTER TABLE device_registry ADD COLUMN raw_id INTEGER;
