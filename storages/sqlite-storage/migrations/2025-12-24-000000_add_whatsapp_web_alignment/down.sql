DROP TABLE sender_key_status;
DROP TABLE device_registry;
DROP TABLE base_keys;
