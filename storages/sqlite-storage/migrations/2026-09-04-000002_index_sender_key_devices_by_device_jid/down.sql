DROP INDEX IF EXISTS idx_sender_key_devices_device_jid;
