import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { useNoticeStore } from '../core/userNotices'
import { enforceFieldLimits } from './fieldLimits'
import { keepTypingInSight } from './keyboard'
import { followAppearance } from './appearance'
import { startServiceWorker } from './updates'
import './style.css'

enforceFieldLimits()
keepTypingInSight()
followAppearance()
const pinia = createPinia()
createApp(App).use(pinia).mount('#app')
startServiceWorker(useNoticeStore(pinia))
