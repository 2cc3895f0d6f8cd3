// The cloud panel and the page's string table for the panel's page test,
// which loads them as one classic script (global QuorvelCloudPanel).
export { mountCloudPanel } from '../../web/src/cloud_panel.js';
export { createI18n } from '../../web/src/i18n.js';
