CREATE INDEX idx_base_keys_created ON base_keys (device_id, created_at);
