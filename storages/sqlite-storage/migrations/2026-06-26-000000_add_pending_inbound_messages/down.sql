DROP TABLE pending_inbound_messages;
