ALTER TABLE device ADD COLUMN server_client_expiration TEXT;
